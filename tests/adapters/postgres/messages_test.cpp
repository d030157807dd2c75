#include "adapters/postgres/messages.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "adapters/postgres/attachments.hpp"
#include "adapters/postgres/pg_test_support.hpp"
#include "adapters/store_contract/store_records.hpp"
#include "support/async/async_clock.hpp"

namespace tavrel::test {
namespace {

using adapters::PgStore;
using domain::Author;
using domain::Delivery;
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
    stores = store->stores();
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
    if (analyzed) ASSERT_FALSE(db->exec("ANALYZE messages"));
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

// A search waits for its rows on the caller's loop. One whose connection breaks while it waits fails alone, one whose
// caller gives up ends at once; either way the connection, left in the middle of an exchange, is thrown away, and
// the next search gets a new one. The searches are held up by a lock on the table, taken here.
TEST_F(PgMessagesTest, ASearchCutShortLeavesItsConnectionBehind) {
  append(make_message("h1", "t1", "찾을 말"));
  for (const char* term : {"찾을", "찾을 말"}) ASSERT_EQ(find(term), Ids{"h1"}) << term;
  ASSERT_EQ(store->pool().idle_count(), 1u);
  auto settings = adapters::pg::ConnSettings::parse(db->url());
  ASSERT_TRUE(settings.has_value());
  auto holder = adapters::pg::Connection::open(*settings);
  ASSERT_TRUE(holder.has_value()) << holder.error().text;
  adapters::pg::Client client(**holder);
  std::optional<adapters::pg::Transaction> lock(std::in_place, client);
  lock->execute("LOCK TABLE messages IN ACCESS EXCLUSIVE MODE");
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

  // Given up after 100 ms: the caller is cancelled, not kept waiting for the lock.
  boost::asio::io_context io;
  boost::asio::steady_timer give_up(io, std::chrono::milliseconds(100));
  std::optional<std::exception_ptr> ended;
  boost::asio::cancellation_signal cancel;
  boost::asio::co_spawn(io, stores.messages->search("찾을", std::nullopt, 50),
                        boost::asio::bind_cancellation_slot(
                            cancel.slot(), [&](std::exception_ptr e, Result<std::vector<domain::SearchHit>>) { ended = e; }));
  give_up.async_wait([&](boost::system::error_code) { cancel.emit(boost::asio::cancellation_type::terminal); });
  const auto start = std::chrono::steady_clock::now();
  io.run();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(*ended) << "a cancelled search ends with the cancellation";
  EXPECT_EQ(store->pool().idle_count(), 0u);

  lock.reset();
  for (const char* term : {"찾을", "찾을 말"}) EXPECT_EQ(find(term), Ids{"h1"}) << term;
}

TEST_F(PgMessagesTest, HangulAndMixedQueriesUseTheRightOperator) {
  append(make_message("h1", "t1", "한글만 있는 문장"));
  append(make_message("h2", "t1", "한글과 ABC 섞임"));
  append(make_message("h3", "t1", "한글과 abc 섞임"));
  EXPECT_EQ(find("있는"), Ids{"h1"});
  EXPECT_EQ(find("만 있"), Ids{"h1"});  // three characters of seven bytes: windowed
  EXPECT_EQ(find("과 aBc"), (Ids{"h3", "h2"}));  // an ASCII letter among Hangul: case folded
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
