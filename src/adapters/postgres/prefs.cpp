#include "adapters/postgres/prefs.hpp"

namespace tavrel::adapters {
namespace {

using pg::Client;

constexpr std::string_view select_rev = "SELECT value, rev FROM prefs WHERE key=$1";

std::optional<app::PrefValue> pref_of(const std::optional<pqxx::row>& row) {
  if (!row) return std::nullopt;
  return app::PrefValue{pg::text_at(*row, 0), pg::int_at(*row, 1)};
}

}  // namespace

PgPrefs::Op<std::optional<std::string>> PgPrefs::get(std::string key) {
  auto job = [key = std::move(key)](Client& c) -> Result<std::optional<std::string>> {
    auto row = c.query_opt("SELECT value FROM prefs WHERE key=$1", pg::params(key));
    if (!row) return std::optional<std::string>{};
    return std::optional<std::string>{pg::text_at(*row, 0)};
  };
  co_return co_await store_.reading(std::move(job));
}

PgPrefs::Op<void> PgPrefs::put(std::string key, std::string value) {
  auto job = [key = std::move(key), value = std::move(value)](Client& c) -> Result<void> {
    c.execute("INSERT INTO prefs (key,value) VALUES ($1,$2)\nON CONFLICT(key) DO UPDATE SET value=excluded.value",
              pg::params(key, value));
    return ok();
  };
  co_return co_await store_.run(std::move(job));
}

PgPrefs::Op<std::optional<app::PrefValue>> PgPrefs::get_rev(std::string key) {
  auto job = [key = std::move(key)](Client& c) -> Result<std::optional<app::PrefValue>> {
    return pref_of(c.query_opt(std::string(select_rev), pg::params(key)));
  };
  co_return co_await store_.reading(std::move(job));
}

PgPrefs::Op<app::RevWrite> PgPrefs::put_if_rev(std::string key, std::string value,
                                               std::optional<std::int64_t> expected) {
  auto job = [key = std::move(key), value = std::move(value), expected](Client& c) -> Result<app::RevWrite> {
    // The lock on the key's hash orders concurrent checked writes of one key; it goes with the transaction.
    pg::Transaction tx(c);
    tx.execute("SELECT pg_advisory_xact_lock(hashtext($1))", pg::params(key));
    auto current = pref_of(tx.query_opt(std::string(select_rev), pg::params(key)));
    const std::int64_t stored = current ? current->rev : 0;
    if (expected && *expected != stored) {
      return app::RevWrite{app::RevConflict{current ? std::move(current->value) : std::string(), stored}};
    }
    const std::int64_t rev = stored + 1;
    tx.execute(
        "INSERT INTO prefs (key,value,rev) VALUES ($1,$2,$3)\n"
        "ON CONFLICT(key) DO UPDATE SET value=excluded.value, rev=excluded.rev",
        pg::params(key, value, rev));
    tx.execute(
        "INSERT INTO prefs_history (key,value,rev,at_ms)\n"
        "VALUES ($1,$2,$3,(extract(epoch from clock_timestamp())*1000)::bigint)",
        pg::params(key, value, rev));
    tx.commit();
    return app::RevWrite{app::RevWritten{rev}};
  };
  co_return co_await store_.run(std::move(job));
}

}  // namespace tavrel::adapters
