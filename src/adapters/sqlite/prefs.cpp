#include "adapters/sqlite/prefs.hpp"

namespace tavrel::adapters {
namespace {

using sqlite::Db;

Result<std::optional<app::PrefValue>> read_rev(Db& db, const std::string& key) {
  auto q = db.prepare("SELECT value, rev FROM prefs WHERE key=?1");
  if (!q) return fail(std::move(q).error());
  q->bind(1, key);
  auto row = q->step();
  if (!row) return fail(std::move(row).error());
  if (!*row) return std::optional<app::PrefValue>{};
  auto value = q->text(0);
  if (!value) return fail(std::move(value).error());
  auto rev = q->int64(1);
  if (!rev) return fail(std::move(rev).error());
  return std::optional<app::PrefValue>{app::PrefValue{std::move(*value), *rev}};
}

// The stored revision alone (0 for a key never written): a write that matches reads no value.
Result<std::int64_t> read_stored_rev(Db& db, const std::string& key) {
  auto q = db.prepare("SELECT rev FROM prefs WHERE key=?1");
  if (!q) return fail(std::move(q).error());
  q->bind(1, key);
  auto row = q->step();
  if (!row) return fail(std::move(row).error());
  if (!*row) return std::int64_t{0};
  return q->int64(0);
}

}  // namespace

SqlitePrefs::Op<std::optional<std::string>> SqlitePrefs::get(std::string key) {
  auto job = [key = std::move(key)](Db& db) -> Result<std::optional<std::string>> {
    auto q = db.prepare("SELECT value FROM prefs WHERE key=?1");
    if (!q) return fail(std::move(q).error());
    q->bind(1, key);
    auto row = q->step();
    if (!row) return fail(std::move(row).error());
    if (!*row) return std::optional<std::string>{};
    auto value = q->text(0);
    if (!value) return fail(std::move(value).error());
    return std::optional<std::string>{std::move(*value)};
  };
  co_return co_await store_.reading(std::move(job));
}

SqlitePrefs::Op<void> SqlitePrefs::put(std::string key, std::string value) {
  auto job = [key = std::move(key), value = std::move(value)](Db& db) {
    return db.execute(
        "INSERT INTO prefs (key,value) VALUES (?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value", key, value);
  };
  co_return co_await store_.blocking(std::move(job));
}

SqlitePrefs::Op<std::optional<app::PrefValue>> SqlitePrefs::get_rev(std::string key) {
  auto job = [key = std::move(key)](Db& db) { return read_rev(db, key); };
  co_return co_await store_.reading(std::move(job));
}

SqlitePrefs::Op<app::RevWrite> SqlitePrefs::put_if_rev(std::string key, std::string value,
                                                       std::optional<std::int64_t> expected) {
  // The history row is stamped with the hub's clock, read before the job as a bound value.
  const std::int64_t now_ms = store_.clock().now_ms();
  auto job = [key = std::move(key), value = std::move(value), expected, now_ms](Db& db) -> Result<app::RevWrite> {
    // The new value and its history row are written together or not at all.
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return fail(std::move(tx).error());
    auto stored_rev = read_stored_rev(db, key);
    if (!stored_rev) return fail(std::move(stored_rev).error());
    const std::int64_t stored = *stored_rev;
    if (expected && *expected != stored) {
      auto current = read_rev(db, key);
      if (!current) return fail(std::move(current).error());
      if (!*current) return app::RevWrite{app::RevConflict{std::string(), 0}};
      return app::RevWrite{app::RevConflict{std::move((*current)->value), (*current)->rev}};
    }
    const std::int64_t rev = stored + 1;
    TAVREL_TRY(
        db.execute("INSERT INTO prefs (key,value,rev) VALUES (?1,?2,?3) "
                   "ON CONFLICT(key) DO UPDATE SET value=excluded.value, rev=excluded.rev",
                   key, value, rev));
    TAVREL_TRY(
        db.execute("INSERT INTO prefs_history (key,value,rev,at_ms) VALUES (?1,?2,?3,?4)", key, value, rev, now_ms));
    TAVREL_TRY(tx->commit());
    return app::RevWrite{app::RevWritten{rev}};
  };
  co_return co_await store_.blocking(std::move(job));
}

}  // namespace tavrel::adapters
