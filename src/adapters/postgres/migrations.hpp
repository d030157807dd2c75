#pragma once
// The numbered schema migrations of the PostgreSQL store, applied in order, each once per database.
#include <span>
#include <string_view>

namespace tavrel::adapters::pg_migrations {

struct Migration {
  int version;
  std::string_view sql;  // one batch of statements
};

// Every migration, in the order they are applied.
std::span<const Migration> all();

// The advisory lock every migration run holds, so runs against one database go one after the other.
inline constexpr long long lock_key = 7710001;

}  // namespace tavrel::adapters::pg_migrations
