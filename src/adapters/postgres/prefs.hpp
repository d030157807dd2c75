#pragma once
// PrefsStore over the `prefs` and `prefs_history` tables of the PostgreSQL store.
#include "adapters/postgres/store.hpp"
#include "app/ports/prefs_store.hpp"

namespace tavrel::adapters {

class PgPrefs final : public app::PrefsStore {
 public:
  explicit PgPrefs(PgStore store) : store_(std::move(store)) {}

  // PrefsStore
  Op<std::optional<std::string>> get(std::string key) override;
  Op<void> put(std::string key, std::string value) override;
  Op<std::optional<app::PrefValue>> get_rev(std::string key) override;
  Op<app::RevWrite> put_if_rev(std::string key, std::string value, std::optional<std::int64_t> expected) override;

 private:
  PgStore store_;
};

}  // namespace tavrel::adapters
