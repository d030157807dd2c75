#include "adapters/sqlite/readers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "adapters/sqlite/store_test_support.hpp"

namespace tavrel::test {
namespace {

namespace asio = boost::asio;
using adapters::SqliteStore;
using adapters::sqlite::Db;
using adapters::sqlite::Readers;
using domain::Author;
using domain::Delivery;
using namespace std::chrono_literals;

std::vector<std::string> ids_of(const std::vector<domain::Thread>& threads) {
  std::vector<std::string> out;
  for (const auto& t : threads) out.push_back(t.id);
  return out;
}

class ReadBesideWriteTest : public SqliteStoreTest {};

// A write job holds the lock, inside its transaction, until the test lets it go. The reads the hub serves most
// (the thread list, a message page, a search) answer meanwhile, from the last commit; once the write's job has
// completed, the next read sees it.
TEST_F(ReadBesideWriteTest, ReadsAnswerWhileAWriteHoldsTheLockAndSeeItOnceItCompleted) {
  ASSERT_EQ(store->readers(), SqliteStore::read_connections);
  expect_ok(run_coro(stores.threads->create(make_thread("t1", 1000))));
  expect_ok(run_coro(stores.messages->append(make_message("m1", "t1", "봄 행사 예산표"))));

  std::promise<void> inside;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  auto write = [&inside, gate](Db& db) -> Result<void> {
    auto tx = adapters::sqlite::Transaction::begin(db);
    if (!tx) return fail(std::move(tx).error());
    TAVREL_TRY(db.execute("INSERT INTO threads (id,title,state,preview,updated_at_ms) VALUES ('t2','새 방','idle','',2000)"));
    TAVREL_TRY(db.execute("INSERT INTO messages (id,thread_id,author,text,delivery,created_at_ms) "
                          "VALUES ('m2','t1','agent','예산표 둘째 판','done',2000)"));
    inside.set_value();
    gate.wait();
    return tx->commit();
  };
  auto writer = std::async(std::launch::async, [&] { return run_coro(store->blocking(std::move(write))); });
  inside.get_future().wait();

  struct Seen {
    std::vector<std::string> threads;
    std::size_t page = 0;
    std::size_t hits = 0;
  };
  auto read_all = [&] {
    return Seen{
        .threads = ids_of(value_of(run_coro(stores.threads->list_recent(10)))),
        .page = value_of(run_coro(stores.messages->page("t1", std::nullopt, 10))).size(),
        .hits = value_of(run_coro(stores.messages->search("예산표", std::nullopt, 10))).size(),
    };
  };
  auto during = std::async(std::launch::async, read_all);
  const bool answered = during.wait_for(10s) == std::future_status::ready;
  release.set_value();
  expect_ok(writer.get());
  ASSERT_TRUE(answered) << "the reads waited for the write's lock";
  Seen before = during.get();
  EXPECT_EQ(before.threads, (std::vector<std::string>{"t1"}));
  EXPECT_EQ(before.page, 1u);
  EXPECT_EQ(before.hits, 1u);

  Seen after = read_all();
  EXPECT_EQ(after.threads, (std::vector<std::string>{"t2", "t1"}));
  EXPECT_EQ(after.page, 2u);
  EXPECT_EQ(after.hits, 2u);
}

// Every statement of one read job sees the same snapshot: a commit that lands between two of them (here from a
// connection of its own) shows only in the next job. A message page reads the rows, then the pieces of a streaming
// answer; a close in between would otherwise lose the pieces from the page.
TEST_F(ReadBesideWriteTest, AReadJobSeesOneSnapshotForAllItsStatements) {
  expect_ok(run_coro(stores.threads->create(make_thread("t1"))));
  auto count = [](Db& db) -> Result<std::int64_t> {
    auto q = db.prepare("SELECT count(*) FROM threads");
    if (!q) return fail(std::move(q).error());
    TAVREL_TRY(q->step());
    return q->int64(0);
  };
  auto job = [count, path = db_path()](Db& db) -> Result<std::pair<std::int64_t, std::int64_t>> {
    auto first = count(db);
    if (!first) return fail(std::move(first).error());
    auto other = Db::open(path);
    if (!other) return fail(std::move(other).error());
    TAVREL_TRY(other->exec("INSERT INTO threads (id,title,state,preview,updated_at_ms) VALUES ('t2','','idle','',1)"));
    auto second = count(db);
    if (!second) return fail(std::move(second).error());
    return std::pair{*first, *second};
  };
  auto seen = value_of(run_coro(store->reading(std::move(job))));
  EXPECT_EQ(seen, (std::pair<std::int64_t, std::int64_t>{1, 1}));
  EXPECT_EQ(value_of(run_coro(stores.threads->list_recent(10))).size(), 2u);
}

// A read connection refuses writes, and a read job that throws fails alone: the lock stays whole.
TEST_F(ReadBesideWriteTest, AReadJobCannotWriteAndItsFailureBreaksNothing) {
  auto write = [](Db& db) { return db.exec("INSERT INTO prefs (key, value) VALUES ('k', 'v')"); };
  auto refused = run_coro(store->reading(std::move(write)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text.find("readonly"), std::string::npos) << refused.error().text;

  auto thrown = run_coro(store->reading([](Db&) -> Result<int> { throw std::runtime_error("읽다 터졌다"); }));
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().text, "읽다 터졌다");

  expect_ok(run_coro(stores.prefs->put("k", "v")));
  EXPECT_EQ(value_of(run_coro(stores.prefs->get("k"))), std::optional<std::string>("v"));
}

// A database in memory or in a temporary file lives in its one connection: no read connections, and the ports work
// on the writing one.
TEST(SqliteStoreReaders, ADatabaseThatCannotBeSharedReadsOnTheWritingConnection) {
  for (const char* name : {":memory:", "", "file:scratch?mode=memory"}) {
    SCOPED_TRACE(name);
    auto opened = SqliteStore::open(name, std::make_shared<ManualClock>(5));
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    EXPECT_EQ(opened->readers(), 0u);
    auto stores = opened->stores(std::make_shared<tavrel::app::onboarding::ChannelList>());
    expect_ok(run_coro(stores.threads->create(make_thread("t1"))));
    expect_ok(run_coro(stores.messages->append(make_message("m1", "t1", "메모리 속 예산표"))));
    EXPECT_EQ(ids_of(value_of(run_coro(stores.threads->list_recent(10)))), (std::vector<std::string>{"t1"}));
    EXPECT_EQ(value_of(run_coro(stores.messages->search("예산표", std::nullopt, 10))).size(), 1u);
  }
}

// Leases: each connection serves one job at a time; a caller that finds none free waits on its loop until one comes
// back; a caller cancelled while it waits takes none.
TEST(SqliteStoreReaders, ACallerWaitsForAFreeConnectionAndACancelledOneTakesNone) {
  TempDir dir;
  ASSERT_TRUE(SqliteStore::open(dir.path() / "chat.db", std::make_shared<ManualClock>(5)).has_value());
  auto readers = Readers::open(dir.path() / "chat.db", 2);
  ASSERT_TRUE(readers.has_value()) << readers.error().text;
  auto pool = *readers;

  asio::io_context io;
  std::vector<Readers::Lease> held;
  bool third = false;
  bool cancelled_took = false;
  bool cancelled = false;
  asio::cancellation_signal cancel;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        held.push_back(co_await pool->acquire());
        held.push_back(co_await pool->acquire());
      },
      asio::detached);
  io.run();
  io.restart();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(pool->idle(), 0u);

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto lease = co_await pool->acquire();
        cancelled_took = true;
      },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { cancelled = e != nullptr; }));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto lease = co_await pool->acquire();
        third = true;
      },
      asio::detached);
  io.poll();
  EXPECT_FALSE(third);
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(cancelled_took);

  held.pop_back();  // back from the test's thread, as a pool thread gives it back
  io.run();
  EXPECT_TRUE(third);
  EXPECT_FALSE(cancelled_took);
  EXPECT_EQ(pool->idle(), 1u);
  held.clear();
  EXPECT_EQ(pool->idle(), 2u);
}

}  // namespace
}  // namespace tavrel::test
