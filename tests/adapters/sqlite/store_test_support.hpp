#pragma once
// Shared pieces of the store tests: a manual clock, record makers and a fixture with a fresh SQLite store
// in a temporary folder.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "adapters/sqlite/store.hpp"
#include "domain/chat/message.hpp"
#include "domain/chat/thread.hpp"
#include "support/core/clock.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::test {

using tavrel::testing::run_coro;
using tavrel::testing::TempDir;

class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t now) : now_(now) {}
  std::int64_t now_ms() const override { return now_.load(); }
  void set(std::int64_t now) { now_.store(now); }

 private:
  std::atomic<std::int64_t> now_;
};

// Unwraps a Result that the test expects to hold a value.
template <class T>
T value_of(Result<T> r) {
  if (!r) ADD_FAILURE() << "unexpected error: " << r.error().text;
  return std::move(*r);
}

inline void expect_ok(const Result<void>& r) { EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text); }

inline domain::Thread make_thread(std::string id, std::int64_t updated_at_ms = 1000, std::string title = "제목") {
  domain::Thread t;
  t.id = std::move(id);
  t.title = std::move(title);
  t.preview = "미리보기";
  t.updated_at_ms = updated_at_ms;
  return t;
}

inline domain::Message make_message(std::string id, std::string thread_id, std::string text,
                                    domain::Author author = domain::Author::user,
                                    domain::Delivery delivery = domain::Delivery::done,
                                    std::int64_t created_at_ms = 1000) {
  domain::Message m;
  m.id = std::move(id);
  m.thread_id = std::move(thread_id);
  m.author = author;
  m.text = std::move(text);
  m.delivery = delivery;
  m.created_at_ms = created_at_ms;
  return m;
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
    stores = store->stores();
  }

  // Runs statements on the store's own connection, as one job.
  void sql(std::string statements) {
    auto done = run_coro(store->blocking([s = std::move(statements)](adapters::sqlite::Db& db) { return db.exec(s); }));
    ASSERT_TRUE(done.has_value()) << done.error().text;
  }

  // The first column of the first row of a query, as text (NULL gives "NULL").
  std::string scalar(std::string query) {
    auto got = run_coro(store->blocking([q = std::move(query)](adapters::sqlite::Db& db) -> Result<std::string> {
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

  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000'000);
  std::optional<adapters::SqliteStore> store;
  app::Stores stores;
};

}  // namespace tavrel::test
