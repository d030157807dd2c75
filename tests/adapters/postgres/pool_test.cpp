#include "adapters/postgres/pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <tuple>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "adapters/postgres/pg_test_support.hpp"
#include "adapters/postgres/store.hpp"
#include "adapters/store_contract/store_records.hpp"
#include "support/async/async_clock.hpp"

namespace tavrel::test {
namespace {

using adapters::PgStore;
using adapters::pg::Client;

class PgPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVREL_REQUIRE_PG();
    db.emplace();
  }
  PgStore open(adapters::pg::PoolSettings pool = {}) {
    auto opened = run_coro(PgStore::connect(db->url(), std::nullopt, std::make_shared<async::SystemClock>(),
                                            adapters::pg_store::ConnectRetry{.retries = 0}, pool));
    EXPECT_TRUE(opened.has_value()) << opened.error().text;
    return std::move(*opened);
  }
  std::optional<ScratchDatabase> db;
};

// Eight operations hold every connection; a ninth waits for the pool's limit and fails, and once they
// end the pool serves again.
TEST_F(PgPoolTest, ANinthOperationFailsWhenNoConnectionComesFreeInTime) {
  auto store = open(adapters::pg::PoolSettings{.max_connections = 8, .wait_ms = 150, .connect_s = 5});
  boost::asio::io_context io;
  std::vector<Result<int>> held;
  std::optional<Result<int>> ninth;
  std::chrono::steady_clock::time_point ninth_start, ninth_end;
  for (int n = 0; n < 8; ++n) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          held.push_back(co_await store.run([](Client& c) -> Result<int> {
            c.query_rows("SELECT pg_sleep(1.5)");
            return 1;
          }));
        },
        boost::asio::detached);
  }
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        ninth_start = std::chrono::steady_clock::now();
        ninth = co_await store.run([](Client&) -> Result<int> { return 9; });
        ninth_end = std::chrono::steady_clock::now();
      },
      boost::asio::detached);
  io.run();
  ASSERT_EQ(held.size(), 8u);
  for (const auto& r : held) EXPECT_TRUE(r.has_value()) << r.error().text;
  ASSERT_TRUE(ninth.has_value());
  ASSERT_FALSE(ninth->has_value());
  EXPECT_NE(ninth->error().text.find("150 ms"), std::string::npos) << ninth->error().text;
  EXPECT_GE(ninth_end - ninth_start, std::chrono::milliseconds(150));
  // Well before the eight end (a margin for a loaded machine): it did not wait for them.
  EXPECT_LT(ninth_end - ninth_start, std::chrono::milliseconds(1200));
  // Every place came back: eight operations at once are served again.
  std::vector<Result<int>> again;
  for (int n = 0; n < 8; ++n) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          again.push_back(co_await store.run([](Client& c) -> Result<int> {
            c.query_rows("SELECT pg_sleep(0.05)");
            return 1;
          }));
        },
        boost::asio::detached);
  }
  io.restart();
  io.run();
  ASSERT_EQ(again.size(), 8u);
  for (const auto& r : again) EXPECT_TRUE(r.has_value()) << r.error().text;
}

// A server that closed its sessions (a restart) costs no failed operation when the connections are idle:
// the recycle check finds them closed and the pool opens new ones.
TEST_F(PgPoolTest, ConnectionsClosedByTheServerAreReplacedOnTheirNextUse) {
  auto store = open();
  auto pid = [&] {
    return value_of(run_coro(store.run([](Client& c) -> Result<std::int64_t> {
      return adapters::pg::int_at(c.query_one("SELECT pg_backend_pid()"), 0);
    })));
  };
  const auto before = pid();
  EXPECT_EQ(pid(), before);  // an idle connection is handed out again
  ASSERT_FALSE(pg_admin_exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname='" + db->name() +
                             "' AND pid <> pg_backend_pid()"));
  // Wait until the sessions are gone, so their sockets are closed.
  for (int n = 0; n < 200; ++n) {
    if (db->scalar("SELECT count(*) FROM pg_stat_activity WHERE datname=current_database() "
                   "AND pid <> pg_backend_pid()") == "0")
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto after = pid();
  EXPECT_NE(after, before);
}

// A connection that breaks during an operation fails that operation only and is not handed out again.
TEST_F(PgPoolTest, AConnectionThatBrokeDuringAnOperationIsThrownAway) {
  auto store = open();
  auto killed = run_coro(store.run([](Client& c) -> Result<int> {
    c.query_rows("SELECT pg_terminate_backend(pg_backend_pid())");
    return 0;
  }));
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(store.pool().idle_count(), 0u);
  EXPECT_EQ(value_of(run_coro(store.run([](Client& c) -> Result<int> {
              return static_cast<int>(adapters::pg::int_at(c.query_one("SELECT 7"), 0));
            }))),
            7);
}

TEST_F(PgPoolTest, QueryOptRefusesASecondRowAndQueryOneAMissingRow) {
  auto store = open();
  auto two = run_coro(store.run([](Client& c) -> Result<bool> {
    return c.query_opt("SELECT 1 UNION ALL SELECT 2").has_value();
  }));
  EXPECT_FALSE(two.has_value());
  auto none = run_coro(store.run([](Client& c) -> Result<int> {
    c.query_one("SELECT 1 WHERE false");
    return 0;
  }));
  EXPECT_FALSE(none.has_value());
  // A statement text is prepared once per connection.
  auto prepared = run_coro(store.run([](Client& c) -> Result<std::size_t> {
    const auto before = c.connection().prepared_count();
    for (int i = 0; i < 3; ++i) c.query_rows("SELECT $1::int", adapters::pg::params(i));
    c.query_rows("SELECT 2");
    return c.connection().prepared_count() - before;
  }));
  EXPECT_EQ(value_of(std::move(prepared)), 2u);
}

TEST_F(PgPoolTest, AFailedTransactionIsRolledBackBeforeTheConnectionGoesBack) {
  auto store = open(adapters::pg::PoolSettings{.max_connections = 1});
  auto failed = run_coro(store.run([](Client& c) -> Result<int> {
    adapters::pg::Transaction tx(c);
    tx.execute("INSERT INTO prefs (key, value) VALUES ('k', 'v')");
    tx.execute("SELECT 1/0");
    tx.commit();
    return 0;
  }));
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().text.find("division by zero"), std::string::npos) << failed.error().text;
  // The one connection is clean: no transaction left open, nothing written.
  EXPECT_EQ(value_of(run_coro(store.run([](Client& c) -> Result<std::string> {
              return adapters::pg::text_at(
                  c.query_one("SELECT (SELECT count(*) FROM prefs)::text || ' ' || "
                              "(SELECT state FROM pg_stat_activity WHERE pid = pg_backend_pid())"),
                  0);
            }))),
            "0 active");
}


// Statements sent in one trip run as one transaction: what they change together counts, a failure anywhere
// undoes the ones before it and is reported, and the connection serves on. A statement runs again under the
// name it was prepared with, also twice in one trip, and one the server refused is prepared anew next time.
// The same on both ways of waiting: a job on the blocking pool, and the caller's loop.
TEST_F(PgPoolTest, StatementsInOneTripCommitTogetherOrNotAtAll) {
  auto store = open(adapters::pg::PoolSettings{.max_connections = 1});
  static const std::string put = "INSERT INTO prefs (key, value) VALUES ($1, $2)";
  static const std::string grow = "UPDATE prefs SET value = value || $2 WHERE key = $1";
  static const std::string divide = "SELECT 1/$1::int";
  using Steps = std::vector<std::pair<const std::string*, adapters::pg::Params>>;
  for (const bool awaited : {false, true}) {
    SCOPED_TRACE(awaited ? "awaited on the loop" : "a job on the blocking pool");
    ASSERT_FALSE(db->exec("DELETE FROM prefs"));
    auto trip = [&store, awaited](Steps steps) -> Result<std::vector<std::uint64_t>> {
      std::vector<Client::Statement> statements;
      for (const auto& [sql, values] : steps) statements.push_back({*sql, values});
      if (awaited) return run_coro(store.trip(std::move(statements)));
      return run_coro(store.run([statements = std::move(statements)](Client& c) -> Result<std::vector<std::uint64_t>> {
        return c.in_one_trip(statements);
      }));
    };
    using adapters::pg::params;
    EXPECT_EQ(value_of(trip({{&put, params("a", "1")}, {&grow, params("a", "2")}, {&grow, params("a", "3")},
                             {&grow, params("없음", "x")}})),
              (std::vector<std::uint64_t>{1, 1, 1, 0}));
    EXPECT_EQ(db->scalar("SELECT value FROM prefs WHERE key='a'"), "123");

    // The failure comes after two writes and before a third: none of them stays.
    auto failed = trip({{&put, params("b", "1")}, {&grow, params("a", "4")}, {&divide, params(0)},
                        {&grow, params("a", "5")}});
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().text.find("division by zero"), std::string::npos) << failed.error().text;
    EXPECT_EQ(db->scalar("SELECT string_agg(key || '=' || value, ',') FROM prefs"), "a=123");

    // A statement the server cannot prepare fails its trip alone.
    static const std::string broken = "SELEC 1";
    EXPECT_FALSE(trip({{&grow, params("a", "6")}, {&broken, {}}}).has_value());
    EXPECT_FALSE(trip({{&broken, {}}}).has_value());
    EXPECT_EQ(value_of(trip({{&divide, params(1)}, {&grow, params("a", "7")}})), (std::vector<std::uint64_t>{1, 1}));
    EXPECT_EQ(db->scalar("SELECT value FROM prefs WHERE key='a'"), "1237");
    // A value holding NUL is refused before anything is sent.
    EXPECT_FALSE(trip({{&grow, params("a", std::string("8\0", 2))}}).has_value());
    // No transaction is left open on the one connection.
    EXPECT_EQ(value_of(run_coro(store.run([](Client& c) -> Result<std::string> {
                return adapters::pg::text_at(
                    c.query_one("SELECT state FROM pg_stat_activity WHERE pid = pg_backend_pid()"), 0);
              }))),
              "active");
  }
}

// A trip that gives rows back hands over the last statement's rows in the server's order, every value as its text
// and NULL apart from the empty text, none for a statement that finds nothing, and a failure as an error. The same
// whether the statement is prepared or planned for its values, on the blocking pool (the pool's first trip, which
// has to open its connection) and on the caller's loop.
TEST_F(PgPoolTest, ATripGivesBackTheRowsOfItsLastStatement) {
  auto store = open(adapters::pg::PoolSettings{.max_connections = 1});
  using Planning = adapters::pg::Connection::Planning;
  using Row = adapters::pg::Connection::Row;
  static const std::string put = "INSERT INTO prefs (key, value) VALUES ($1, $2), ($3, '')";
  static const std::string read =
      "SELECT key, NULLIF(value, 'x'), length(key) FROM prefs WHERE key >= $1 ORDER BY key DESC";
  static const std::string divide = "SELECT 1/$1::int";
  using Steps = std::vector<std::tuple<const std::string*, adapters::pg::Params, Planning>>;
  auto trip = [&store](Steps steps) {
    std::vector<Client::Statement> statements;
    for (auto& [sql, values, planning] : steps) statements.push_back({*sql, std::move(values), planning});
    return run_coro(store.trip_rows(std::move(statements)));
  };
  using adapters::pg::params;
  bool first = true;
  for (const Planning planning : {Planning::cached, Planning::for_values, Planning::cached}) {
    SCOPED_TRACE(first ? "on the blocking pool" : planning == Planning::cached ? "prepared" : "planned");
    first = false;
    ASSERT_FALSE(db->exec("DELETE FROM prefs"));
    // Keys in byte order, newest first: "한" sorts after every ASCII letter.
    EXPECT_EQ(value_of(trip({{&put, params("a", "x", "c"), Planning::cached},
                             {&put, params("한", "값", "za"), planning},
                             {&read, params("a"), planning}})),
              (std::vector<Row>{{"한", "값", "1"}, {"za", "", "2"}, {"c", "", "1"}, {"a", std::nullopt, "1"}}));
    EXPECT_EQ(value_of(trip({{&read, params("zz"), planning}})), (std::vector<Row>{{"한", "값", "1"}}));
    EXPECT_EQ(value_of(trip({{&read, params("힣"), planning}})), std::vector<Row>{});
    auto failed = trip({{&read, params("a"), planning}, {&divide, params(0), planning}});
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().text.find("division by zero"), std::string::npos) << failed.error().text;
    EXPECT_EQ(store.pool().idle_count(), 1u);
  }
}

// A trip awaited on the loop sends and reads what does not fit the socket's buffers at once (a text of several
// megabytes each way, over TLS when the server offers it), and the connection serves on afterwards.
TEST_F(PgPoolTest, AnAwaitedTripCarriesMoreThanTheSocketTakesAtOnce) {
  auto store = open(adapters::pg::PoolSettings{.max_connections = 1});
  static const std::string put = "INSERT INTO prefs (key, value) VALUES ($1, $2)";
  static const std::string echo = "SELECT repeat(value, 3) FROM prefs WHERE key = $1";
  std::string big(6 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  std::vector<Client::Statement> statements;
  statements.push_back({put, adapters::pg::params("big", big)});
  statements.push_back({echo, adapters::pg::params("big")});
  EXPECT_EQ(value_of(run_coro(store.trip(std::move(statements)))), (std::vector<std::uint64_t>{1, 1}));
  // Whole and in place: its length, a marked character, the one after it and the last.
  EXPECT_EQ(db->scalar("SELECT length(value) || ' ' || substr(value, 4093 * 5 + 1, 2) || substr(value, length(value)) "
                       "FROM prefs WHERE key='big'"),
            "6291456 dxx");
  EXPECT_EQ(store.pool().idle_count(), 1u);
}

// An awaited trip whose connection breaks fails alone, and one whose caller gives up mid-wait ends at once; in
// both cases the connection, left in the middle of an exchange, is thrown away, and the next trip gets a new one.
TEST_F(PgPoolTest, AnAwaitedTripCutShortLeavesItsConnectionBehind) {
  auto store = open(adapters::pg::PoolSettings{.max_connections = 1});
  static const std::string kill = "SELECT pg_terminate_backend(pg_backend_pid())";
  static const std::string slow = "SELECT pg_sleep(5)";
  static const std::string pid = "SELECT pg_backend_pid()";
  auto one = [](const std::string& sql) {
    std::vector<Client::Statement> statements;
    statements.push_back({sql, {}});
    return statements;
  };
  auto killed = run_coro(store.trip(one(kill)));
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(store.pool().idle_count(), 0u);
  EXPECT_TRUE(run_coro(store.trip(one(pid))).has_value());

  // A read given up after 100 ms of a five-second statement: the caller is cancelled, not kept waiting (a write's
  // trip waits for its end instead).
  boost::asio::io_context io;
  boost::asio::steady_timer give_up(io, std::chrono::milliseconds(100));
  std::optional<std::exception_ptr> ended;
  boost::asio::cancellation_signal cancel;
  boost::asio::co_spawn(io, store.trip_rows(one(slow)),
                        boost::asio::bind_cancellation_slot(
                            cancel.slot(),
                            [&](std::exception_ptr e, Result<std::vector<adapters::pg::Connection::Row>>) { ended = e; }));
  give_up.async_wait([&](boost::system::error_code) { cancel.emit(boost::asio::cancellation_type::terminal); });
  const auto start = std::chrono::steady_clock::now();
  io.run();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(*ended) << "a cancelled trip ends with the cancellation";
  EXPECT_EQ(store.pool().idle_count(), 0u);
  auto next = run_coro(store.trip(one(pid)));
  ASSERT_TRUE(next.has_value()) << next.error().text;
}

}  // namespace
}  // namespace tavrel::test
