#include "adapters/postgres/messages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "adapters/postgres/attachments.hpp"
#include "adapters/postgres/message_search.hpp"
#include "adapters/postgres/pg_test_support.hpp"
#include "adapters/store_contract/store_records.hpp"
#include "support/async/async_clock.hpp"
#include "support/process_watch.hpp"
#include "support/core/text.hpp"

namespace tavrel::test {
namespace {

using adapters::PgStore;
using domain::Author;
using domain::Delivery;
using adapters::pg::Client;
using Ids = std::vector<std::string>;

class PgMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVREL_REQUIRE_PG();
    db.emplace();
    auto opened = run_coro(PgStore::connect(db->url(), std::nullopt, std::make_shared<async::SystemClock>(),
                                            adapters::pg_store::ConnectRetry{.retries = 0}));
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    store.emplace(std::move(*opened));
    stores = store->stores(std::make_shared<tavrel::app::onboarding::ChannelList>());
    expect_ok(run_coro(stores.threads->create(make_thread("t1", 1, "첫 갈래"))));
    expect_ok(run_coro(stores.threads->create(make_thread("t2", 2, "둘째 갈래"))));
  }
  void append(domain::Message m) { expect_ok(run_coro(stores.messages->append(std::move(m)))); }
  Ids find(std::string term, std::optional<std::string> thread = std::nullopt, std::uint32_t limit = 50) {
    Ids ids;
    for (const auto& hit : value_of(run_coro(stores.messages->search(std::move(term), std::move(thread), limit)))) {
      ids.push_back(hit.message_id);
    }
    return ids;
  }
  // Inserts `count` finished messages m00000... straight into the table; `text_of(n)` gives each text.
  template <class TextOf>
  void bulk(const char* thread, int count, TextOf text_of) {
    std::string values;
    for (int n = 0; n < count; ++n) {
      char id[16];
      std::snprintf(id, sizeof id, "m%05d", n);
      if (!values.empty()) values += ',';
      values += "('" + std::string(id) + "','" + thread + "','user','" + text_of(n) + "','done'," +
                std::to_string(n) + ")";
    }
    ASSERT_FALSE(db->exec("INSERT INTO messages (id,thread_id,author,text,delivery,created_at_ms) VALUES " + values));
  }

  // A transaction of a connection of its own that holds the messages table while it lives: searches wait for it.
  struct TableLock {
    std::unique_ptr<adapters::pg::Connection> conn;
    std::unique_ptr<Client> client;
    std::optional<adapters::pg::Transaction> tx;
  };
  std::unique_ptr<TableLock> lock_messages() {
    auto lock = std::make_unique<TableLock>();
    auto settings = adapters::pg::ConnSettings::parse(db->url());
    EXPECT_TRUE(settings.has_value());
    if (!settings) return lock;
    auto opened = adapters::pg::Connection::open(*settings);
    EXPECT_TRUE(opened.has_value()) << opened.error().text;
    if (!opened) return lock;
    lock->conn = std::move(*opened);
    lock->client = std::make_unique<Client>(*lock->conn);
    lock->tx.emplace(*lock->client);
    lock->tx->execute("LOCK TABLE messages IN ACCESS EXCLUSIVE MODE");
    return lock;
  }

  std::optional<ScratchDatabase> db;
  std::optional<PgStore> store;
  app::Stores stores;
};

TEST_F(PgMessagesTest, PiecesLiveInTheirOwnRowsUntilTheAnswerCloses) {
  append(make_message("m1", "t1", "시작:", Author::agent, Delivery::streaming));
  for (auto piece : {"하나", "둘", "셋"}) expect_ok(run_coro(stores.messages->stream_append("m1", piece)));
  EXPECT_EQ(db->scalar("SELECT text FROM messages WHERE id='m1'"), "시작:");
  EXPECT_EQ(db->scalar("SELECT string_agg(text, '|' ORDER BY seq) FROM message_chunks"), "하나|둘|셋");
  EXPECT_EQ(value_of(run_coro(stores.messages->page("t1", std::nullopt, 1)))[0].text, "시작:하나둘셋");

  expect_ok(run_coro(stores.messages->finish_stream("m1", app::StreamEnd::done, "메모")));
  EXPECT_EQ(db->scalar("SELECT text FROM messages WHERE id='m1'"), "시작:하나둘셋\n\n메모");
  EXPECT_EQ(db->scalar("SELECT count(*) FROM message_chunks"), "0");
  expect_ok(run_coro(stores.messages->stream_append("m1", "늦음")));
  EXPECT_EQ(db->scalar("SELECT count(*) FROM message_chunks"), "0");

  // A thread's deletion takes its messages' pieces along.
  append(make_message("m2", "t1", "", Author::agent, Delivery::streaming));
  expect_ok(run_coro(stores.messages->stream_append("m2", "조각")));
  EXPECT_TRUE(value_of(run_coro(stores.threads->remove("t1"))));
  EXPECT_EQ(db->scalar("SELECT count(*) FROM message_chunks"), "0");
}

// Pieces racing the close are either merged or refused; none is left behind, none is lost once accepted.
TEST_F(PgMessagesTest, AppendsRacingTheCloseLeaveNoPieceBehind) {
  for (int round = 0; round < 5; ++round) {
    const std::string id = "r" + std::to_string(round);
    append(make_message(id, "t1", "", Author::agent, Delivery::streaming));
    boost::asio::io_context io;
    for (int n = 0; n < 12; ++n) {
      boost::asio::co_spawn(
          io,
          [&, n]() -> boost::asio::awaitable<void> {
            expect_ok(co_await stores.messages->stream_append(id, std::to_string(n % 10)));
          },
          boost::asio::detached);
      if (n == 5) {
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
              expect_ok(co_await stores.messages->finish_stream(id, app::StreamEnd::done, std::nullopt));
            },
            boost::asio::detached);
      }
    }
    io.run();
    EXPECT_EQ(db->scalar("SELECT count(*) FROM message_chunks"), "0") << "round " << round;
    EXPECT_EQ(db->scalar("SELECT delivery FROM messages WHERE id='" + id + "'"), "done");
  }
}

// Pieces of several answers written together go in all or not at all: after a failed write every piece
// waits again, and the close stores each exactly once.
TEST_F(PgMessagesTest, AFailedWriteOfSeveralAnswersPiecesStoresNoneTwice) {
  append(make_message("a", "t1", "", Author::agent, Delivery::streaming));
  append(make_message("b", "t1", "", Author::agent, Delivery::streaming));
  ASSERT_FALSE(db->exec(
      "CREATE FUNCTION refuse_b() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN\n"
      "IF NEW.message_id = 'b' THEN RAISE EXCEPTION 'no pieces for b'; END IF; RETURN NEW; END $$;\n"
      "CREATE TRIGGER refuse_b BEFORE INSERT ON message_chunks FOR EACH ROW EXECUTE FUNCTION refuse_b()"));
  // The later pieces of both answers wait together, behind the first write or with it, and go in one write.
  run_coro([this]() -> boost::asio::awaitable<void> {
    expect_ok(co_await stores.messages->stream_append("a", "가"));
    expect_ok(co_await stores.messages->stream_append("a", "다"));
    expect_ok(co_await stores.messages->stream_append("b", "나"));
  }());
  ASSERT_FALSE(db->exec("DROP TRIGGER refuse_b ON message_chunks"));
  for (const char* id : {"a", "b"})
    expect_ok(run_coro(stores.messages->finish_stream(id, app::StreamEnd::done, std::nullopt)));
  EXPECT_EQ(db->scalar("SELECT string_agg(id || '=' || text, ',' ORDER BY id) FROM messages"), "a=가다,b=나");
}

// Searches of three characters and more read the newest window and then older matches through the index while the
// texts have no statistics, and one statement planned for the pattern once they have: the same hits either way.
TEST_F(PgMessagesTest, SearchReachesBeyondTheNewestWindowThroughTheIndex) {
  // Statistics come only when the test asks for them.
  ASSERT_FALSE(db->exec("ALTER TABLE messages SET (autovacuum_enabled = false)"));
  // 3,500 messages: "오래된말" only in the oldest 200, "새말" only in the newest 100, "모든말" everywhere.
  bulk("t1", 3500, [](int n) {
    std::string text = "모든말 " + std::to_string(n);
    if (n < 200) text += " 오래된말";
    if (n >= 3400) text += " 새말";
    if (n == 10) text += " 100%_done";
    if (n == 20) text += " Zebra";
    // The same words in the window and below it: both passes must read them alike.
    if (n == 30 || n == 3450) text += " 7%_x Ärger Yak";
    // One match in the window and many below it.
    if (n == 3460 || n < 300) text += " 셋째말";
    return text;
  });
  // Two of the oldest matches in the other thread, their ids among the first thread's.
  ASSERT_FALSE(db->exec("INSERT INTO messages (id,thread_id,author,text,delivery,created_at_ms) VALUES "
                        "('m00150x','t2','user','오래된말 둘째','done',150), ('m00199x','t2','user','오래된말','done',199)"));
  auto ids = [](std::initializer_list<int> ns) {
    Ids out;
    for (int n : ns) {
      char id[16];
      std::snprintf(id, sizeof id, "m%05d", n);
      out.push_back(id);
    }
    return out;
  };
  const std::string statistics =
      "SELECT count(*) FROM pg_stats WHERE tablename = 'messages' AND attname = 'text' "
      "AND array_length(histogram_bounds, 1) >= 100";
  for (const bool analyzed : {false, true}) {
    SCOPED_TRACE(analyzed ? "with statistics" : "without statistics");
    if (analyzed) {
      ASSERT_FALSE(db->exec("ANALYZE messages"));
    }
    ASSERT_EQ(db->scalar(statistics), analyzed ? "1" : "0");
    // Only older than the window: the second pass finds them, newest first.
    EXPECT_EQ(find("오래된말", std::nullopt, 3), (Ids{"m00199x", "m00199", "m00198"}));
    // Some in the window, the rest below its boundary: the passes join without a repeat.
    auto mixed = find("모든말 3", std::nullopt, 1200);
    ASSERT_EQ(mixed.size(), 611u);  // 3, 30-39, 300-399 and 3000-3499
    EXPECT_TRUE(std::is_sorted(mixed.rbegin(), mixed.rend()));
    EXPECT_EQ(std::adjacent_find(mixed.begin(), mixed.end()), mixed.end());
    // One in the window and more below than the limit leaves room for: no more than the limit.
    EXPECT_EQ(find("셋째말", std::nullopt, 5), ids({3460, 299, 298, 297, 296}));
    EXPECT_EQ(find("셋째말", "t1", 2), ids({3460, 299}));
    // Enough in the window: only the newest.
    EXPECT_EQ(find("새말", std::nullopt, 2), ids({3499, 3498}));
    EXPECT_EQ(find("모든말", "t1", 1), ids({3499}));
    EXPECT_EQ(find("모든말", "t2", 5), Ids{});
    EXPECT_EQ(find("모든말", std::nullopt, 0), Ids{});
    // Literal wildcard characters, below the window.
    EXPECT_EQ(find("0%_d"), ids({10}));
    EXPECT_EQ(find("0%d"), Ids{});
    // One ASCII letter folds case (ILIKE), below the window; two characters scan everything.
    EXPECT_EQ(find("ZEBRA"), ids({20}));
    EXPECT_EQ(find("e"), ids({3450, 30, 20, 10}));
    EXPECT_EQ(find("된말", std::nullopt, 1), Ids{"m00199x"});
    // In one thread: its own window, boundary and older matches, a rare term's and a frequent one's, each hit with
    // its thread's title.
    EXPECT_EQ(find("오래된말", "t1", 2), ids({199, 198}));
    EXPECT_EQ(find("오래된말", "t2"), (Ids{"m00199x", "m00150x"}));
    EXPECT_EQ(find("래된말 둘", "t2"), Ids{"m00150x"});
    EXPECT_EQ(find("모든말", "t1", 3), ids({3499, 3498, 3497}));
    for (const auto& [thread, title] : {std::pair{"t1", "첫 갈래"}, {"t2", "둘째 갈래"}}) {
      for (const auto& hit : value_of(run_coro(stores.messages->search("오래된말", thread, 3)))) {
        EXPECT_EQ(hit.thread_id, thread);
        EXPECT_EQ(hit.thread_title, title);
      }
    }
    // Wildcards stay literal and only ASCII letters fold, in the window as below it.
    const std::pair<const char*, Ids> both_passes[] = {
        {"7%_x", ids({3450, 30})},     {"7%x", {}}, {"7_x", {}}, {"Ärger yak", ids({3450, 30})},
        {"ÄRGER YAK", ids({3450, 30})}, {"ärger yak", {}},
    };
    for (const auto& [term, expected] : both_passes) {
      EXPECT_EQ(find(term), expected) << term;
      EXPECT_EQ(find(term, "t1"), expected) << term << " in t1";
    }
  }
}

// Whichever route a search of all threads takes, it finds what the statement planned for the pattern finds, in the
// same order, for a rare, an in-between and a frequent term, folded or not, with wildcard characters kept literal.
TEST_F(PgMessagesTest, BothRoutesOfASearchOfAllThreadsFindWhatThePlannedStatementFinds) {
  ASSERT_FALSE(db->exec("ALTER TABLE messages SET (autovacuum_enabled = false)"));
  bulk("t1", 4000, [](int n) {
    std::string text = "말 " + std::to_string(n);
    if (n % 10 == 3) text += " 가끔말";
    if (n == 17 || n == 2500 || n == 3999) text += " 퀘이사 관측";
    if (n % 500 == 1) text += " Zebra 7%_x";
    return text;
  });
  // Matches in the other thread with ids among the first thread's, and a streaming answer that no search finds.
  ASSERT_FALSE(db->exec("INSERT INTO messages (id,thread_id,author,text,delivery,created_at_ms) VALUES "
                        "('m02500x','t2','user','퀘이사 가끔말 zebra 7%_x','done',1), "
                        "('m03999x','t2','agent','퀘이사 ZEBRA 7%_X','streaming',2)"));
  ASSERT_FALSE(db->exec("ANALYZE messages"));

  using adapters::pg_messages::SearchRoute;
  std::vector<Client::Statement> read;
  read.push_back({adapters::pg_messages::text_statistics_query, {}});
  const auto statistics = adapters::pg_messages::statistics_of(value_of(run_coro(store->trip_rows(std::move(read)))));
  ASSERT_TRUE(statistics);
  // The search itself takes both routes here.
  EXPECT_EQ(adapters::pg_messages::search_route(*statistics, "퀘이사", false, 50), SearchRoute::trigrams);
  EXPECT_EQ(adapters::pg_messages::search_route(*statistics, "말 3", false, 50), SearchRoute::newest_first);

  // Ids and titles of the newest `limit` matches, newest first.
  const auto planned = [&](const std::string& term, std::uint32_t limit) {
    const bool fold =
        std::any_of(term.begin(), term.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
    return db->scalar(fmt::format(
        "SELECT coalesce(string_agg(m.id || '/' || t.title, ',' ORDER BY m.id DESC), '') FROM (\n"
        "SELECT id, thread_id FROM messages WHERE delivery <> 'streaming' AND text {} '{}'\n"
        "ORDER BY id DESC LIMIT {}) m JOIN threads t ON t.id = m.thread_id",
        fold ? "ILIKE" : "LIKE", adapters::pg_messages::like_pattern(term), limit));
  };
  for (const std::string term : {"퀘이사", "가끔말", "말 3", "ZEBRA 7%_X", "7%_x", "7_x"}) {
    for (const std::uint32_t limit : {1u, 50u, 1000u}) {
      SCOPED_TRACE(term + " limit " + std::to_string(limit));
      const std::string expected = planned(term, limit);
      for (const auto route : {SearchRoute::trigrams, SearchRoute::newest_first}) {
        // The first run on the connection makes the plan, the second runs the one kept.
        for (int run = 0; run < 2; ++run) {
          auto statement = adapters::pg_messages::routed_statement(route, term, limit);
          std::vector<Client::Statement> trip;
          trip.push_back({adapters::pg_messages::generic_plan, {}});
          trip.push_back({statement.sql, statement.values});
          std::string got;
          for (const auto& row : value_of(run_coro(store->trip_rows(std::move(trip))))) {
            if (!got.empty()) got += ',';
            got += row[2].value_or("") + "/" + row[1].value_or("");
          }
          EXPECT_EQ(got, expected) << (route == SearchRoute::trigrams ? "trigrams" : "newest first") << " run " << run;
        }
      }
      std::string found;
      for (const auto& id : find(term, std::nullopt, limit)) found += (found.empty() ? "" : ",") + id;
      std::string expected_ids;
      for (std::size_t at = 0; at < expected.size();) {
        const std::size_t slash = expected.find('/', at);
        const std::size_t comma = std::min(expected.find(',', at), expected.size());
        expected_ids += (expected_ids.empty() ? "" : ",") + expected.substr(at, slash - at);
        at = comma + 1;
      }
      EXPECT_EQ(found, expected_ids) << "search";
    }
  }
}

// The statistics come back as the server keeps them: none before the table is analyzed; then its size, the
// histogram between its ends, and the common texts with their shares, quotes, backslashes, braces and a text
// that reads NULL unchanged.
TEST_F(PgMessagesTest, TheTextsStatisticsComeBackAsTheServerKeepsThem) {
  ASSERT_FALSE(db->exec("ALTER TABLE messages SET (autovacuum_enabled = false)"));
  bulk("t1", 3000, [](int n) { return "말 " + std::to_string(n); });
  ASSERT_FALSE(db->exec(
      "INSERT INTO messages (id,thread_id,author,text,delivery,created_at_ms)\n"
      "SELECT 'o' || k || '-' || n, 't2', 'user', v, 'done', n FROM generate_series(1, 300) n,\n"
      "(VALUES (1, 'a\"b'), (2, 'c\\d'), (3, '{e,f}'), (4, 'NULL'), (5, 'it''s'), (6, 'Mixed CASE')) x(k, v)"));
  const auto read = [&] {
    std::vector<Client::Statement> trip;
    trip.push_back({adapters::pg_messages::text_statistics_query, {}});
    return adapters::pg_messages::statistics_of(value_of(run_coro(store->trip_rows(std::move(trip)))));
  };
  EXPECT_FALSE(read());
  ASSERT_FALSE(db->exec("ANALYZE messages"));
  const auto statistics = read();
  ASSERT_TRUE(statistics);
  EXPECT_EQ(statistics->rows, 4800);
  EXPECT_TRUE(statistics->wide_words);
  // The default target keeps 101 values; the ends are left out, as the planner leaves them out.
  ASSERT_EQ(statistics->bounds.size(), 99u);
  ASSERT_EQ(statistics->folded_bounds.size(), 99u);
  for (const auto& bound : statistics->bounds) EXPECT_EQ(bound.rfind("말 ", 0), 0u) << bound;
  std::map<std::string, std::pair<std::string, double>> common;
  for (const auto& c : statistics->common) common[c.text] = {c.folded, c.share};
  const std::map<std::string, std::pair<std::string, double>> expected = {
      {"a\"b", {"a\"b", 0.0625}}, {"c\\d", {"c\\d", 0.0625}},   {"{e,f}", {"{e,f}", 0.0625}},
      {"NULL", {"null", 0.0625}}, {"it's", {"it's", 0.0625}}, {"Mixed CASE", {"mixed case", 0.0625}},
  };
  ASSERT_EQ(common.size(), expected.size());
  for (const auto& [text, folded_share] : expected) {
    ASSERT_TRUE(common.contains(text)) << text;
    EXPECT_EQ(common[text].first, folded_share.first);
    EXPECT_NEAR(common[text].second, folded_share.second, 1e-6) << text;
  }
}

// A search waits for its rows on the caller's loop. One whose connection breaks while it waits fails alone, one whose
// caller gives up ends at once; either way the connection, left in the middle of an exchange, is thrown away, and
// the next search gets a new one. The searches are held up by a lock on the table, taken here.
TEST_F(PgMessagesTest, ASearchCutShortLeavesItsConnectionBehind) {
  append(make_message("h1", "t1", "찾을 말"));
  for (const char* term : {"찾을", "찾을 말"}) ASSERT_EQ(find(term), Ids{"h1"}) << term;
  ASSERT_EQ(store->pool().idle_count(), 1u);
  auto lock = lock_messages();
  const std::string waiting =
      "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'";

  for (const char* term : {"찾을", "찾을 말"}) {
    SCOPED_TRACE(term);
    std::thread killer([&] {
      for (int n = 0; n < 500; ++n) {
        if (const std::string pid = db->scalar(waiting); pid != "<no row>") {
          db->scalar("SELECT pg_terminate_backend(" + pid + ")");
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    auto broken = run_coro(stores.messages->search(term, std::nullopt, 50));
    killer.join();
    EXPECT_FALSE(broken.has_value());
    EXPECT_EQ(store->pool().idle_count(), 0u);
  }

  // Given up once its statement waits for the lock: the caller is cancelled, not kept waiting for the lock, and
  // the statement is cancelled on the server too (nothing waits there any more, though the lock is still held),
  // long before its time limit would end it there.
  adapters::PgMessages patient(*store, std::chrono::milliseconds(10), std::chrono::minutes(2));
  boost::asio::io_context io;
  std::optional<std::exception_ptr> ended;
  boost::asio::cancellation_signal cancel;
  boost::asio::co_spawn(io, patient.search("찾을", std::nullopt, 50),
                        boost::asio::bind_cancellation_slot(
                            cancel.slot(), [&](std::exception_ptr e, Result<std::vector<domain::SearchHit>>) { ended = e; }));
  std::thread give_up([&] {
    ASSERT_TRUE(tavrel::testing::eventually([&] { return db->scalar(waiting) != "<no row>"; }));
    boost::asio::post(io, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  });
  io.run();
  give_up.join();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(*ended) << "a cancelled search ends with the cancellation";
  EXPECT_EQ(store->pool().idle_count(), 0u);
  EXPECT_TRUE(tavrel::testing::eventually([&] { return db->scalar(waiting) == "<no row>"; }));

  lock.reset();
  for (const char* term : {"찾을", "찾을 말"}) EXPECT_EQ(find(term), Ids{"h1"}) << term;
}

// The server stops a search's statement at the store's time limit (a statement time-out of that transaction
// only): the search fails with the time-out's text, and the connection serves the next search.
TEST_F(PgMessagesTest, ASearchPastItsTimeLimitFailsWithATimeout) {
  append(make_message("h1", "t1", "찾을 말"));
  adapters::PgMessages messages(*store, std::chrono::milliseconds(10), std::chrono::milliseconds(200));
  auto lock = lock_messages();
  for (const char* term : {"찾", "찾을 말"}) {
    auto hits = run_coro(messages.search(term, std::nullopt, 50));
    ASSERT_FALSE(hits.has_value()) << term;
    EXPECT_EQ(hits.error().kind, ErrorKind::timeout);
    EXPECT_EQ(hits.error().text, domain::find::kSearchTooSlow);
  }
  lock.reset();
  auto hits = run_coro(messages.search("찾을 말", std::nullopt, 50));
  ASSERT_TRUE(hits.has_value()) << hits.error().text;
  EXPECT_EQ(hits->size(), 1u);
  // Only the search's own transaction had the time-out.
  EXPECT_EQ(value_of(run_coro(store->run([](Client& c) -> Result<std::string> {
              return adapters::pg::text_at(c.query_one("SELECT current_setting('statement_timeout')"), 0);
            }))),
            "0");
}

TEST_F(PgMessagesTest, HangulAndMixedQueriesUseTheRightOperator) {
  append(make_message("h1", "t1", "한글만 있는 문장"));
  append(make_message("h2", "t1", "한글과 ABC 섞임"));
  append(make_message("h3", "t1", "한글과 abc 섞임"));
  EXPECT_EQ(find("있는"), Ids{"h1"});
  EXPECT_EQ(find("만 있"), Ids{"h1"});  // three characters of seven bytes: windowed
  EXPECT_EQ(find("과 aBc"), (Ids{"h3", "h2"}));  // an ASCII letter among Hangul: case folded
}

adapters::pg_messages::TextStatistics statistics_of_bounds(std::vector<std::string> bounds, double rows = 0) {
  adapters::pg_messages::TextStatistics statistics;
  statistics.rows = rows;
  for (const auto& bound : bounds) statistics.folded_bounds.push_back(text::to_ascii_lower(bound));
  statistics.bounds = std::move(bounds);
  return statistics;
}

TEST(PgSearchRoute, MatchSharesAreEstimatedAsThePlannerEstimatesThem) {
  auto statistics = statistics_of_bounds({"Zebra crossing", "회의 자료", "100%_done now", "build failed"});
  const struct {
    const char* query;
    bool fold;
    double share;
  } plain[] = {
      {"퀘이사", false, 0.0001},  // in no value: the planner's floor, not zero
      {" ", false, 0.9999},       // in every value: its ceiling
      {"i", false, 0.5},
      {"zebra", true, 0.25},
      {"ZEBRA", true, 0.25},
      {"zebra", false, 0.0001},  // only folded
      {"%_d", false, 0.25},      // wildcard characters are plain ones
      {"0%d", false, 0.0001},
      {"회의 자료", false, 0.25},
  };
  for (const auto& c : plain) {
    EXPECT_NEAR(adapters::pg_messages::match_share(statistics, c.query, c.fold), c.share, 1e-12)
        << c.query << (c.fold ? " folded" : "");
  }
  // Common texts count with their own shares; the histogram stands for the rest.
  statistics.common = {{.text = "ok", .folded = "ok", .trigrams = {}, .share = 0.3},
                       {.text = "OK 빌드", .folded = "ok 빌드", .trigrams = {}, .share = 0.1}};
  const struct {
    const char* query;
    bool fold;
    double share;
  } with_common[] = {
      {"ok", false, 0.0001 * 0.6 + 0.3},
      {"ok", true, 0.0001 * 0.6 + 0.4},
      {"빌드", false, 0.0001 * 0.6 + 0.1},
      {"회의", false, 0.25 * 0.6},
      {" ", false, 0.9999 * 0.6 + 0.1},
  };
  for (const auto& c : with_common) {
    EXPECT_NEAR(adapters::pg_messages::match_share(statistics, c.query, c.fold), c.share, 1e-12)
        << c.query << (c.fold ? " folded" : "");
  }
}

// Trigrams as texts, to compare.
std::set<std::string> shown(const std::vector<adapters::pg_messages::Trigram>& trigrams) {
  std::set<std::string> out;
  for (const auto t : trigrams) {
    std::string s;
    for (const int shift : {42, 21, 0}) text::append_utf8(s, static_cast<char32_t>((t >> shift) & 0x1FFFFF));
    out.insert(s);
  }
  return out;
}

// What the trigram index looks up for a pattern between two wildcards, as pg_trgm reads it (checked against the
// server: where none is found, its index scan returns every row), and what it holds for a text.
TEST(PgSearchRoute, TrigramsOfPatternsAndTexts) {
  const struct {
    const char* query;
    bool wide;
    std::set<std::string> trigrams;
  } patterns[] = {
      {"abc", true, {"abc"}},
      {"ABC", true, {"abc"}},
      {"ab", true, {}},
      {"a..", true, {}},  // the word touches a wildcard on one side only: "a "
      {"..a", true, {"  a"}},
      {"ab-", true, {"ab "}},
      {"a-b", true, {"  b"}},
      {"-a-", true, {"  a", " a "}},
      {"a%", true, {}},  // a literal "%" is no letter
      {"😂😂😂", true, {}},
      {"...", true, {}},
      {"퀘이사", true, {"퀘이사"}},
      {"퀘이사", false, {}},
      {"퀘 a", false, {"  a"}},
      {"Ä..", true, {}},
      {"..Ä", true, {"  ä"}},
      {"..Ä", false, {}},
      {"계획을 세웠어요", true, {"계획을", "획을 ", "  세", " 세웠", "세웠어", "웠어요"}},
  };
  for (const auto& c : patterns) {
    EXPECT_EQ(shown(adapters::pg_messages::pattern_trigrams(c.query, c.wide)), c.trigrams)
        << c.query << (c.wide ? "" : " ascii");
  }
  EXPECT_EQ(shown(adapters::pg_messages::text_trigrams("Ab, c 한", true)),
            (std::set<std::string>{"  a", " ab", "ab ", "  c", " c ", "  한", " 한 "}));
  EXPECT_EQ(shown(adapters::pg_messages::text_trigrams("Ab, c 한", false)),
            (std::set<std::string>{"  a", " ab", "ab ", "  c", " c "}));
}

// The rows the index returns hold all of the pattern's trigrams, its words in any order.
TEST(PgSearchRoute, CandidatesHoldThePatternsWordsInAnyOrder) {
  auto statistics = statistics_of_bounds({"계획을 세웠어요 query index", "query 계획을", "세웠어요 계획을 다시", "보통"});
  for (const auto& bound : statistics.bounds) {
    statistics.bound_trigrams.push_back(adapters::pg_messages::text_trigrams(bound, true));
  }
  const struct {
    const char* query;
    double candidates;
    double matches;
  } cases[] = {
      {"계획을 세웠어요", 0.5, 0.25},
      {"계획을", 0.75, 0.75},
      {"을 세웠", 0.5, 0.25},  // a word beginning with "세웠"; "을 " is too short for a trigram
      {"보통말", 0.0001, 0.0001},
  };
  for (const auto& c : cases) {
    const auto trigrams = adapters::pg_messages::pattern_trigrams(c.query, true);
    EXPECT_NEAR(adapters::pg_messages::candidate_share(statistics, trigrams), c.candidates, 1e-12) << c.query;
    EXPECT_NEAR(adapters::pg_messages::match_share(statistics, c.query, false), c.matches, 1e-12) << c.query;
  }
}

TEST(PgSearchRoute, TheIndexServesTermsTooRareForAWalk) {
  using adapters::pg_messages::SearchRoute;
  // One value in a hundred holds "가끔씩", half of them "자주요 보통말", the rest "보통말", none "드물게".
  std::vector<std::string> bounds;
  for (int n = 0; n < 100; ++n) bounds.push_back(n == 0 ? "가끔씩" : n % 2 ? "자주요 보통말" : "보통말");
  const struct {
    double rows;
    const char* query;
    std::uint32_t limit;
    bool wide;
    SearchRoute route;
  } cases[] = {
      {1e6, "드물게", 50, true, SearchRoute::trigrams},
      {1e6, "자주요", 50, true, SearchRoute::newest_first},
      // A rare phrase of common words: the index returns every text holding both words.
      {1e6, "보통말 자주요", 50, true, SearchRoute::newest_first},
      // About 10,000 matches: walking to the 50th reads about 5,000 rows.
      {1e6, "가끔씩", 50, true, SearchRoute::newest_first},
      // ... but to the 5,000th about all of them.
      {1e6, "가끔씩", 5000, true, SearchRoute::trigrams},
      // About 10 matches in 1,000 messages: a walk reads the whole table for them.
      {1000, "가끔씩", 50, true, SearchRoute::trigrams},
      // Nothing for the index to look up: it would return every row.
      {1e6, "드물게", 50, false, SearchRoute::newest_first},
      {1e6, "...", 50, true, SearchRoute::newest_first},
  };
  for (const auto& c : cases) {
    auto statistics = statistics_of_bounds(bounds, c.rows);
    statistics.wide_words = c.wide;
    for (const auto& bound : bounds) {
      statistics.bound_trigrams.push_back(adapters::pg_messages::text_trigrams(bound, c.wide));
    }
    EXPECT_EQ(adapters::pg_messages::search_route(statistics, c.query, false, c.limit), c.route)
        << c.query << " in " << c.rows << " limit " << c.limit << (c.wide ? "" : " ascii");
  }
}

TEST(PgStoreTexts, NulIsReplacedAndOtherTextsPassUnchanged) {
  using adapters::pg_store::strip_nul;
  EXPECT_EQ(strip_nul(std::string("a\0b\0", 4)), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(strip_nul(""), "");
  EXPECT_EQ(strip_nul("é한\t"), "é한\t");
}

TEST(PgStoreTexts, LikePatternsAndTextArrays) {
  EXPECT_EQ(adapters::pg_messages::like_pattern("a%b_c\\d"), "%a\\%b\\_c\\\\d%");
  EXPECT_EQ(adapters::pg_attachments::text_array({}), "{}");
  EXPECT_EQ(adapters::pg_attachments::text_array({"a", "b,c", "q\"x", "s\\t", "{}", "NULL"}),
            "{\"a\",\"b,c\",\"q\\\"x\",\"s\\\\t\",\"{}\",\"NULL\"}");
}

TEST_F(PgMessagesTest, AttachmentIdsWithArraySyntaxAreLookedUpAsThemselves) {
  const Ids odd = {"b,c", "q\"x", "s\\t", "{}", "NULL", "한글"};
  for (const auto& id : odd) {
    expect_ok(run_coro(stores.attachments->insert(
        "t1", domain::Attachment{.id = id, .file_name = "f", .stored_name = "s", .content_type = "c", .size_bytes = 1})));
  }
  Ids asked = {"NULL", "한글", "{}", "s\\t", "q\"x", "b,c", "NULL", "없음"};
  Ids got;
  for (const auto& a : value_of(run_coro(stores.attachments->get_many(asked)))) got.push_back(a.id);
  EXPECT_EQ(got, (Ids{"NULL", "한글", "{}", "s\\t", "q\"x", "b,c"}));
}

}  // namespace
}  // namespace tavrel::test
