#include "adapters/postgres/store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <pqxx/except>
#include <pqxx/pqxx>

#include "adapters/postgres/messages.hpp"
#include "adapters/postgres/migrations.hpp"
#include "adapters/postgres/pg_test_support.hpp"
#include "adapters/store_contract/store_records.hpp"
#include "support/async/async_clock.hpp"
#include "support/async/blocking.hpp"
#include "support/log_capture.hpp"
#include "support/process_watch.hpp"

namespace tavrel::test {
namespace {

using adapters::PgStore;
using adapters::pg_store::ConnectRetry;

constexpr std::string_view applied = "마이그레이션 적용";
constexpr std::string_view retry_line = "Postgres 접속 실패 — 다시 본다";
constexpr std::string_view no_hangul_trigrams = "이 데이터베이스의 LC_CTYPE은 한글로 trigram을 만들지 않음";

Result<PgStore> connect(const std::string& url, std::optional<std::string> owner = std::nullopt,
                        ConnectRetry retry = {.retries = 0}, adapters::pg_store::StoreHooks hooks = {}) {
  return run_coro(
      PgStore::connect(url, std::move(owner), std::make_shared<async::SystemClock>(), retry, {}, std::move(hooks)));
}

std::vector<std::string> versions_logged(const testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& line : logs.matching(applied)) out.push_back(line.substr(line.rfind("version=") + 8));
  return out;
}

class PgStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { TAVREL_REQUIRE_PG(); }
};

TEST_F(PgStoreTest, AFreshDatabaseGetsAllMigrationsInOneRun) {
  ScratchDatabase db;
  testing::LogCapture logs;
  ASSERT_TRUE(connect(db.url()).has_value());
  EXPECT_EQ(versions_logged(logs), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  EXPECT_EQ(db.scalar("SELECT string_agg(version::text, ',' ORDER BY version) FROM schema_migrations"), "1,2,3,4,5,6");
  EXPECT_EQ(db.scalar("SELECT count(DISTINCT applied_at) FROM schema_migrations"), "1");
  for (auto table : {"threads", "messages", "prefs", "attachments", "queued", "client_sends", "prefs_history",
                     "message_chunks"}) {
    EXPECT_EQ(db.scalar(std::string("SELECT to_regclass('") + table + "') IS NOT NULL"), "1") << table;
  }
  EXPECT_EQ(db.scalar("SELECT reloptions::text FROM pg_class WHERE relname='messages'"), "{fillfactor=80}");
  // Every connection made from the settings keeps the trigram index's pending list short.
  EXPECT_EQ(db.scalar("SHOW gin_pending_list_limit"), "128kB");
  // The server here is 15, built with lz4: long texts are compressed with it.
  EXPECT_EQ(db.scalar("SELECT attcompression FROM pg_attribute WHERE attrelid='messages'::regclass "
                      "AND attname='text'"),
            "l");

  // A second start finds everything applied.
  testing::LogCapture again;
  ASSERT_TRUE(connect(db.url()).has_value());
  EXPECT_TRUE(versions_logged(again).empty());
  EXPECT_EQ(db.scalar("SELECT count(*) FROM schema_migrations"), "6");
}

TEST_F(PgStoreTest, OnlyPendingMigrationsRunAndUnknownVersionsAreIgnored) {
  ScratchDatabase db;
  ASSERT_TRUE(connect(db.url()).has_value());
  // Back to version 2, with a version 99 from some later build, and an entry waiting in the trigram index's
  // pending list, as a run with the default 4 MB limit leaves them.
  ASSERT_FALSE(db.exec("DROP TABLE message_chunks; DROP INDEX client_sends_by_time; DROP TABLE prefs_history; "
                       "INSERT INTO threads (id,title,state,preview,updated_at_ms) VALUES ('t','','idle','',0); "
                       "INSERT INTO messages (id,thread_id,author,text,delivery,created_at_ms) "
                       "VALUES ('m','t','user','기다리는 말','done',0); "
                       "ALTER TABLE messages DROP COLUMN ending; ALTER TABLE attachments DROP COLUMN upload_key; "
                       "DELETE FROM schema_migrations WHERE version > 2; INSERT INTO schema_migrations VALUES (99)"));
  testing::LogCapture logs;
  ASSERT_TRUE(connect(db.url()).has_value());
  EXPECT_EQ(versions_logged(logs), (std::vector<std::string>{"3", "4", "5", "6"}));
  EXPECT_EQ(db.scalar("SELECT string_agg(version::text, ',' ORDER BY version) FROM schema_migrations"),
            "1,2,3,4,5,6,99");
  // The start has moved the waiting entry into the index: nothing is left to clean.
  EXPECT_EQ(db.scalar("SELECT gin_clean_pending_list('messages_text_trgm'::regclass)"), "0");
}

TEST_F(PgStoreTest, WithoutTrigramsTheStartInstallsThemOrFailsAtOnceNamingTheStatement) {
  {
    // A user that may create the extension (here the superuser) gets it installed.
    ScratchDatabase db("template0");
    testing::LogCapture logs;
    auto opened = connect(db.url());
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    EXPECT_EQ(logs.count("pg_trgm 확장을 설치했다"), 1u);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_extension WHERE extname='pg_trgm'"), "1");
  }
  const char* owner = std::getenv("TAVREL_TEST_PG_OWNER");
  if (!owner) GTEST_SKIP() << "TAVREL_TEST_PG_OWNER is not set";
  // One that may not (no CREATE on the database): the start fails at once, without a retry, and says what to run.
  ScratchDatabase db("template0");
  ASSERT_FALSE(db.exec(std::string("GRANT ALL ON SCHEMA public TO ") + owner));
  testing::LogCapture logs;
  auto opened = connect(db.url(), owner, ConnectRetry{.first_wait_ms = 1, .max_wait_ms = 2, .retries = 2});
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().text.find("CREATE EXTENSION pg_trgm"), std::string::npos) << opened.error().text;
  EXPECT_NE(opened.error().text.find(db.name()), std::string::npos) << opened.error().text;
  EXPECT_EQ(logs.count(retry_line), 0u);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_tables WHERE schemaname='public'"), "0");
}

TEST_F(PgStoreTest, AFailedTrigramInstallEndsTheStartOnlyWhenNoRetryCanMendIt) {
  constexpr std::string_view install = "CREATE EXTENSION IF NOT EXISTS pg_trgm";
  struct Case {
    const char* what;
    std::function<void(const ScratchDatabase&)> fail_once;  // the first install attempt's failure
    bool ends_start;                                          // with the permission text, without a retry
    const char* cause;                                        // the server's reason the text quotes
  };
  const std::vector<Case> cases = {
      {"a refused permission",
       [&](const ScratchDatabase&) {
         throw pqxx::insufficient_privilege("ERROR:  permission denied to create extension \"pg_trgm\"\n"
                                            "HINT:  Must have CREATE privilege on current database.\n",
                                            std::string(install), "42501");
       },
       true, "permission denied to create extension \"pg_trgm\""},
      {"no extension on the server",
       [&](const ScratchDatabase&) {
         throw pqxx::sql_error("ERROR:  could not open extension control file \"/x/pg_trgm.control\": No such file\n",
                               std::string(install), "58P01");
       },
       true, "could not open extension control file"},
      {"no extension on a newer server",
       [&](const ScratchDatabase&) {
         throw pqxx::feature_not_supported("ERROR:  extension \"pg_trgm\" is not available\n", std::string(install),
                                           "0A000");
       },
       true, "extension \"pg_trgm\" is not available"},
      {"a connection dropped on the way",
       [&](const ScratchDatabase&) {
         throw pqxx::broken_connection("server closed the connection unexpectedly");
       },
       false, ""},
      {"another start installed it at the same moment",
       [&](const ScratchDatabase& db) {
         ASSERT_FALSE(db.exec("CREATE EXTENSION pg_trgm"));
         throw pqxx::unique_violation(
             "ERROR:  duplicate key value violates unique constraint \"pg_extension_name_index\"\n",
             std::string(install), "23505");
       },
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDatabase db("template0");
    std::atomic<int> attempts{0};
    adapters::pg_store::StoreHooks hooks;
    hooks.before_extension_install = [&] {
      if (attempts.fetch_add(1) == 0) c.fail_once(db);
    };
    testing::LogCapture logs;
    auto opened = run_coro(PgStore::connect(db.url(), std::nullopt, std::make_shared<async::SystemClock>(),
                                            ConnectRetry{.first_wait_ms = 1, .max_wait_ms = 2, .retries = 2}, {},
                                            hooks));
    if (c.ends_start) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_NE(opened.error().text.find("`CREATE EXTENSION pg_trgm` 을 실행해야 한다"), std::string::npos)
          << opened.error().text;
      EXPECT_NE(opened.error().text.find(c.cause), std::string::npos) << opened.error().text;
      EXPECT_EQ(logs.count(retry_line), 0u);
      EXPECT_EQ(attempts.load(), 1);
      EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_tables WHERE schemaname='public'"), "0");
    } else {
      ASSERT_TRUE(opened.has_value()) << opened.error().text;
      EXPECT_EQ(logs.count(retry_line), 1u);
      EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_extension WHERE extname='pg_trgm'"), "1");
      EXPECT_EQ(db.scalar("SELECT count(*) FROM schema_migrations"), "6");
    }
  }
}

TEST_F(PgStoreTest, ADatabaseWhoseLocaleGivesHangulNoTrigramsIsNamedAtStartAndStillSearched) {
  {
    ScratchDatabase db;  // the test server's C.UTF-8
    testing::LogCapture logs;
    ASSERT_TRUE(connect(db.url()).has_value());
    EXPECT_EQ(logs.count(no_hangul_trigrams), 0u);
  }
  ScratchDatabase db("template0", "LC_CTYPE 'C' LC_COLLATE 'C'");
  ASSERT_FALSE(db.exec("CREATE EXTENSION pg_trgm"));
  testing::LogCapture logs;
  auto opened = connect(db.url());
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  const auto warned = logs.matching(no_hangul_trigrams);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("lc_ctype=\"C\""), std::string::npos) << warned[0];

  // Searches still find Hangul below the newest window, only without the index's help.
  auto stores = opened->stores(std::make_shared<tavrel::app::onboarding::ChannelList>());
  ASSERT_FALSE(db.exec("INSERT INTO threads (id,title,state,preview,updated_at_ms) VALUES ('t','','idle','',0); "
                       "INSERT INTO messages (id,thread_id,author,text,delivery,created_at_ms) "
                       "SELECT 'm' || lpad(n::text, 5, '0'), 't', 'user', CASE WHEN n = 5 THEN '퀘이사 관측' ELSE "
                       "'보통 말 ' || n END, 'done', n FROM generate_series(0, 3200) n"));
  auto hits = run_coro(stores.messages->search("퀘이사", std::nullopt, 10));
  ASSERT_TRUE(hits.has_value()) << hits.error().text;
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].message_id, "m00005");

  // With statistics the store knows the index holds no Hangul, and walks for a Hangul term however rare.
  ASSERT_FALSE(db.exec("ANALYZE messages"));
  std::vector<adapters::pg::Client::Statement> read;
  read.push_back({adapters::pg_messages::text_statistics_query, {}});
  auto rows = run_coro(opened->trip_rows(std::move(read)));
  ASSERT_TRUE(rows.has_value()) << rows.error().text;
  const auto statistics = adapters::pg_messages::statistics_of(*rows);
  ASSERT_TRUE(statistics);
  EXPECT_FALSE(statistics->wide_words);
  EXPECT_EQ(adapters::pg_messages::search_route(*statistics, "퀘이사", false, 10),
            adapters::pg_messages::SearchRoute::newest_first);
  hits = run_coro(stores.messages->search("퀘이사", std::nullopt, 10));
  ASSERT_TRUE(hits.has_value()) << hits.error().text;
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].message_id, "m00005");
}

TEST_F(PgStoreTest, TwoStartsAtOnceMigrateOneAfterTheOther) {
  ScratchDatabase db;
  testing::LogCapture logs;
  auto first = std::async(std::launch::async, [&] { return connect(db.url()); });
  auto second = std::async(std::launch::async, [&] { return connect(db.url()); });
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  EXPECT_EQ(versions_logged(logs), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
}

// A start cut while it waits for the migration lock (another start holds it) has the server cancel that wait on its
// way out: no server process is left waiting for a start that is gone, each holding a connection slot until the lock
// is given up.
TEST_F(PgStoreTest, AStartCutWhileItWaitsForTheMigrationLockLeavesNoWaitInTheServer) {
  namespace asio = boost::asio;
  using namespace std::chrono_literals;
  ScratchDatabase db;
  pqxx::connection holder(db.url());
  pqxx::nontransaction(holder).exec(fmt::format("SELECT pg_advisory_lock({})", adapters::pg_migrations::lock_key));
  auto waiters = [&] {
    return db.scalar(
        "SELECT count(*) FROM pg_locks WHERE locktype='advisory' AND NOT granted AND "
        "database=(SELECT oid FROM pg_database WHERE datname=current_database())");
  };
  auto until = [](const std::function<bool()>& done, std::chrono::milliseconds limit) {
    for (const auto deadline = std::chrono::steady_clock::now() + limit; !done();) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  };

  asio::io_context io;
  asio::cancellation_signal cut;
  std::optional<bool> cut_short;
  asio::co_spawn(io, PgStore::connect(db.url(), std::nullopt, std::make_shared<async::SystemClock>(), {.retries = 0}),
                 asio::bind_cancellation_slot(cut.slot(), [&](std::exception_ptr e, Result<PgStore>) {
                   cut_short = e != nullptr;
                 }));
  io.poll();
  ASSERT_TRUE(until([&] { return waiters() == "1"; }, 30s)) << "the start never waited for the lock";
  cut.emit(asio::cancellation_type::terminal);
  for (int n = 0; n < 1000 && !cut_short; ++n) io.run_for(10ms);
  ASSERT_TRUE(cut_short.has_value());
  EXPECT_TRUE(*cut_short);
  EXPECT_TRUE(until([&] { return waiters() == "0"; }, 10s)) << "the cut start still waits in the server";
  EXPECT_TRUE(async::wait_for_blocking_jobs(10s));
  EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_tables WHERE tablename='schema_migrations'"), "0")
      << "the cut start migrated";
}

// Writes run to their end for their caller, as SQLite's do: a caller cancelled while its write waits on the server
// resumes, with the cancellation, only once the write has ended, so what the caller holds over it (a thread's
// turn, a list's validators) is let go after the write; and the write is stored. Reads may be abandoned: a read
// cancelled while it waits resumes at once. Each operation waits behind a lock on its table held elsewhere.
TEST_F(PgStoreTest, ACancelledWriteResumesItsCallerOnlyOnceItHasEndedAndACancelledReadAtOnce) {
  namespace asio = boost::asio;
  using namespace std::chrono_literals;
  ScratchDatabase db;
  auto store = connect(db.url());
  ASSERT_TRUE(store.has_value()) << store.error().text;
  app::Stores stores = store->stores(std::make_shared<tavrel::app::onboarding::ChannelList>());
  expect_ok(run_coro(stores.threads->create(make_thread("t1"))));
  ASSERT_EQ(store->pool().idle_count(), 1u);

  struct Case {
    const char* name;
    const char* table;
    std::function<asio::awaitable<void>(app::Stores&)> op;
    const char* stored;     // a count that is 1 once the write is in; none: a read
    bool own_pool = false;  // on a store of its own, with no idle connection: the trip opens one on the blocking pool
  };
  const std::vector<Case> cases = {
      {"a job that writes", "threads",
       [](app::Stores& s) -> asio::awaitable<void> {
         auto op = s.threads->create(make_thread("w1"));
         (void)co_await std::move(op);
       },
       "SELECT count(*) FROM threads WHERE id='w1'"},
      {"a trip that writes", "messages",
       [](app::Stores& s) -> asio::awaitable<void> {
         auto op = s.messages->append(make_message("w2", "t1", "적을 말"));
         (void)co_await std::move(op);
       },
       "SELECT count(*) FROM messages WHERE id='w2'"},
      {"a trip that writes on a connection it opens", "messages",
       [](app::Stores& s) -> asio::awaitable<void> {
         auto op = s.messages->append(make_message("w3", "t1", "새 연결로 적을 말"));
         (void)co_await std::move(op);
       },
       "SELECT count(*) FROM messages WHERE id='w3'", true},
      {"a job that reads", "threads",
       [](app::Stores& s) -> asio::awaitable<void> {
         auto op = s.threads->list_recent(10);
         (void)co_await std::move(op);
       },
       nullptr},
      {"a trip that reads", "messages",
       [](app::Stores& s) -> asio::awaitable<void> {
         auto op = s.messages->search("적을", std::nullopt, 10);
         (void)co_await std::move(op);
       },
       nullptr},
  };
  const std::string waiting =
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'";
  auto settings = adapters::pg::ConnSettings::parse(db.url());
  ASSERT_TRUE(settings.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<PgStore> own;
    if (c.own_pool) {
      auto opened = connect(db.url());
      ASSERT_TRUE(opened.has_value()) << opened.error().text;
      own.emplace(std::move(*opened));
      ASSERT_EQ(own->pool().idle_count(), 0u);
    }
    app::Stores on = own ? own->stores(std::make_shared<tavrel::app::onboarding::ChannelList>()) : stores;
    auto holder = adapters::pg::Connection::open(*settings);
    ASSERT_TRUE(holder.has_value()) << holder.error().text;
    adapters::pg::Client client(**holder);
    std::optional<adapters::pg::Transaction> lock(std::in_place, client);
    lock->execute(fmt::format("LOCK TABLE {} IN ACCESS EXCLUSIVE MODE", c.table));

    asio::io_context io;
    asio::cancellation_signal cancel;
    std::optional<std::exception_ptr> ended;
    asio::co_spawn(io, c.op(on), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { ended = e; }));
    for (int n = 0; n < 1000 && db.scalar(waiting) != "1"; ++n) io.run_for(10ms);
    ASSERT_EQ(db.scalar(waiting), "1") << "the operation should wait behind the lock";
    cancel.emit(asio::cancellation_type::terminal);
    io.run_for(c.stored ? 300ms : 2s);
    if (!c.stored) {
      ASSERT_TRUE(ended.has_value()) << "a cancelled read resumes at once";
      EXPECT_TRUE(*ended);
      lock.reset();
      continue;
    }
    EXPECT_FALSE(ended.has_value()) << "the cancelled caller resumed while its write still waited";
    lock->commit();
    lock.reset();
    for (int n = 0; n < 1000 && !ended; ++n) io.run_for(10ms);
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(*ended) << "the caller ends with its cancellation";
    EXPECT_EQ(db.scalar(c.stored), "1");
  }
  // The connections of cancelled writes are whole and go back to the pool.
  EXPECT_EQ(run_coro(stores.threads->list_recent(10))->size(), 2u);
}

// A read its caller abandons while the server runs it has the server cancel it. The cancel goes out from the
// blocking pool and may reach the server only after the statement has ended by itself; the connection it names is
// then closed, never handed to the next user, whose statement the late cancel would stop. Here the cancel is held
// back by the hook until the next user's statement runs.
TEST_F(PgStoreTest, AnAbandonedReadsLateCancelNeverStopsTheNextUsersStatement) {
  namespace asio = boost::asio;
  using namespace std::chrono_literals;
  ScratchDatabase db;
  // Static: a cancel held back by the hook may still wait on the blocking pool after a failed check ends the test.
  static std::atomic<int> cancels_held;
  static std::atomic<bool> let_cancel_go;
  cancels_held = 0;
  let_cancel_go = false;
  adapters::pg_store::StoreHooks hooks;
  hooks.before_cancel = [] {
    ++cancels_held;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!let_cancel_go && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  };
  struct Release {
    ~Release() { let_cancel_go = true; }
  } release_at_end;
  auto store = connect(db.url(), std::nullopt, {.retries = 0}, std::move(hooks));
  ASSERT_TRUE(store.has_value()) << store.error().text;
  ASSERT_EQ(store->pool().idle_count(), 0u) << "the read should open its connection on the blocking pool";

  auto settings = adapters::pg::ConnSettings::parse(db.url());
  ASSERT_TRUE(settings.has_value());
  auto holder = adapters::pg::Connection::open(*settings);
  ASSERT_TRUE(holder.has_value()) << holder.error().text;
  adapters::pg::Client client(**holder);
  std::optional<adapters::pg::Transaction> lock(std::in_place, client);
  lock->execute("LOCK TABLE messages IN ACCESS EXCLUSIVE MODE");

  static const std::string read = "SELECT count(*) FROM messages";
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::optional<std::exception_ptr> ended;
  auto abandoned = [&]() -> asio::awaitable<void> {
    std::vector<adapters::pg::Client::Statement> statements;
    statements.push_back({read, {}});
    (void)co_await store->trip_rows(std::move(statements));
  };
  asio::co_spawn(io, abandoned(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { ended = e; }));
  const std::string waiting =
      "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'";
  for (int n = 0; n < 2000 && db.scalar(waiting) == "<no row>"; ++n) io.run_for(10ms);
  const std::string pid = db.scalar(waiting);
  ASSERT_NE(pid, "<no row>") << "the read should wait behind the lock";
  cancel.emit(asio::cancellation_type::terminal);
  for (int n = 0; n < 2000 && !ended; ++n) io.run_for(10ms);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(*ended) << "an abandoned read resumes its caller with the cancellation";
  ASSERT_TRUE(testing::eventually([] { return cancels_held == 1; }));

  // The statement ends by itself before its cancel has gone out, and its job hands the connection on.
  lock.reset();
  const std::string still_there = "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid;
  ASSERT_TRUE(testing::eventually([&] { return store->pool().idle_count() == 1 || db.scalar(still_there) == "0"; }));

  // The next user's statement runs when the cancel goes out.
  std::thread release([&] {
    (void)testing::eventually([&] {
      return db.scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state = 'active' "
                       "AND query LIKE 'SELECT pg_sleep%'") == "1";
    });
    let_cancel_go = true;
  });
  static const std::string next_statement = "SELECT pg_sleep(2)";
  std::vector<adapters::pg::Client::Statement> next;
  next.push_back({next_statement, {}});
  auto rows = run_coro(store->trip_rows(std::move(next)));
  release.join();
  EXPECT_TRUE(rows.has_value()) << rows.error().text;
  EXPECT_TRUE(testing::eventually([&] { return db.scalar(still_there) == "0"; }))
      << "the connection a cancel went out for is closed";
}

TEST_F(PgStoreTest, AnUnreadableUrlFailsAtOnceWithoutARetry) {
  testing::LogCapture logs;
  auto opened = connect("postgres://u@h:notaport/x?bogus_option=1", std::nullopt, ConnectRetry{});
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().text.find("bogus_option"), std::string::npos) << opened.error().text;
  EXPECT_EQ(logs.count(retry_line), 0u);
}

// A value that libpq reads only when it connects, and refuses then at every attempt: the start fails at once,
// naming it as libpq would, instead of retrying a string that can never work. A value libpq takes is left to it.
TEST_F(PgStoreTest, AValueLibpqRefusesAtEveryAttemptFailsAtOnceWithoutARetry) {
  struct Case {
    std::string query;
    std::string error;
  };
  const std::vector<Case> refused = {
      {"sslmode=bogus", R"(invalid sslmode value: "bogus")"},
      {"sslmode=Require", R"(invalid sslmode value: "Require")"},
      {"gssencmode=always", R"(invalid gssencmode value: "always")"},
      {"channel_binding=maybe", R"(invalid channel_binding value: "maybe")"},
      {"target_session_attrs=master", R"(invalid target_session_attrs value: "master")"},
      {"ssl_min_protocol_version=TLSv9", R"(invalid ssl_min_protocol_version value: "TLSv9")"},
      {"connect_timeout=soon", R"(invalid integer value "soon" for connection option "connect_timeout")"},
      {"keepalives_idle=1.5", R"(invalid integer value "1.5" for connection option "keepalives_idle")"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.query);
    testing::LogCapture logs;
    auto opened = connect("postgres://u@127.0.0.1:1/x?" + c.query, std::nullopt, ConnectRetry{});
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().text, c.error);
    EXPECT_EQ(logs.count(retry_line), 0u);
  }
  for (std::string query : {"sslmode=verify-full", "gssencmode=disable", "target_session_attrs=prefer-standby",
                            "ssl_max_protocol_version=tlsv1.3", "connect_timeout=7", "keepalives=-1", "sslmode="}) {
    const std::string url = "postgres://u@127.0.0.1:1/x?" + query;
    auto settings = adapters::pg::ConnSettings::parse(url);
    ASSERT_TRUE(settings.has_value()) << query;
    EXPECT_FALSE(adapters::pg_store::unusable_setting(*settings, url)) << query;
  }
}

TEST_F(PgStoreTest, AnUnreachableServerIsRetriedEightTimesWithGrowingPauses) {
  testing::LogCapture logs;
  auto clock = std::make_shared<async::ManualClock>();
  // Nothing listens on port 1: every attempt fails at once; the test drives the pauses.
  std::jthread driver([clock](std::stop_token stop) {
    for (int n = 0; n < 8 && !stop.stop_requested(); ++n) {
      if (!clock->wait_for_sleepers(1, std::chrono::seconds(20))) return;
      clock->advance(30'000);
    }
  });
  auto opened = run_coro(PgStore::connect("postgres://postgres@127.0.0.1:1/x", std::nullopt, clock));
  ASSERT_FALSE(opened.has_value());
  std::vector<std::string> waits;
  for (const auto& line : logs.matching(retry_line)) waits.push_back(line.substr(line.rfind("wait_s=") + 7));
  EXPECT_EQ(waits, (std::vector<std::string>{"1", "2", "4", "8", "16", "30", "30", "30"}));
}

TEST_F(PgStoreTest, TheOwnerCreatesTheSchemaAndThePoolWorksAsTheUrlsUser) {
  const char* owner = std::getenv("TAVREL_TEST_PG_OWNER");
  if (!owner) GTEST_SKIP() << "TAVREL_TEST_PG_OWNER is not set";
  ScratchDatabase db;
  ASSERT_FALSE(db.exec(std::string("GRANT ALL ON SCHEMA public TO ") + owner));
  auto opened = connect(db.url(), owner);
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  EXPECT_EQ(db.scalar("SELECT tableowner FROM pg_tables WHERE tablename='threads'"), owner);
  auto who = run_coro(opened->run([](adapters::pg::Client& c) -> Result<std::string> {
    return adapters::pg::text_at(c.query_one("SELECT current_user"), 0);
  }));
  EXPECT_EQ(value_of(std::move(who)), db.scalar("SELECT current_user"));
}

TEST_F(PgStoreTest, TheUrlsSslModeIsHonoured) {
  ScratchDatabase db;
  struct Case {
    const char* mode;
    const char* ssl;
  };
  for (const Case k : {Case{"require", "1"}, Case{"disable", "0"}}) {
    auto opened = connect(db.url() + "?sslmode=" + k.mode);
    ASSERT_TRUE(opened.has_value()) << k.mode << ": " << opened.error().text;
    auto ssl = run_coro(opened->run([](adapters::pg::Client& c) -> Result<bool> {
      return adapters::pg::bool_at(c.query_one("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), 0);
    }));
    EXPECT_EQ(value_of(std::move(ssl)) ? "1" : "0", std::string(k.ssl)) << k.mode;
  }
}

}  // namespace
}  // namespace tavrel::test
