#pragma once
// The SQLite store's own tests: a fixture with a fresh store in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "adapters/sqlite/store.hpp"
#include "adapters/store_contract/store_records.hpp"

namespace tavrel::test {

// The first column of the first row of a query on the store's own connection, as text: "NULL" for NULL,
// "<no row>" for none, integers in decimal.
inline std::string sqlite_scalar(const adapters::SqliteStore& store, std::string query) {
  auto got = run_coro(store.blocking([q = std::move(query)](adapters::sqlite::Db& db) -> Result<std::string> {
    auto stmt = db.prepare(q);
    if (!stmt) return fail(std::move(stmt).error());
    auto row = stmt->step();
    if (!row) return fail(std::move(row).error());
    if (!*row) return std::string("<no row>");
    if (stmt->is_null(0)) return std::string("NULL");
    if (auto i = stmt->loose_int64(0)) return std::to_string(*i);
    return stmt->text(0);
  }));
  return value_of(std::move(got));
}

// A test with a freshly opened chat.db in a temporary folder.
class SqliteStoreTest : public ::testing::Test {
 protected:
  SqliteStoreTest() { reopen(); }

  std::filesystem::path db_path() const { return dir.path() / "chat.db"; }

  void reopen() {
    stores = {};
    store.reset();
    auto opened = adapters::SqliteStore::open(db_path(), clock);
    if (!opened) {
      ADD_FAILURE() << "open failed: " << opened.error().text;
      return;
    }
    store.emplace(std::move(*opened));
    stores = store->stores(std::make_shared<tavrel::app::onboarding::ChannelList>());
  }

  // Runs statements on the store's own connection, as one job.
  void sql(std::string statements) {
    auto done = run_coro(store->blocking([s = std::move(statements)](adapters::sqlite::Db& db) { return db.exec(s); }));
    ASSERT_TRUE(done.has_value()) << done.error().text;
  }

  // The first column of the first row of a query, as text (NULL gives "NULL").
  std::string scalar(std::string query) { return sqlite_scalar(*store, std::move(query)); }

  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000'000);
  std::optional<adapters::SqliteStore> store;
  app::Stores stores;
};

}  // namespace tavrel::test
