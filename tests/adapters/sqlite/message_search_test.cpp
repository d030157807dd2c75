#include "adapters/sqlite/message_search.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "adapters/sqlite/messages.hpp"
#include "adapters/sqlite/store_test_support.hpp"
#include "adapters/sqlite/trigram_fold.hpp"

namespace tavrel::test {
namespace {

using Ids = std::vector<std::string>;

// The search table of the SQLite store follows its messages row for row.
class SqliteSearchIndexTest : public SqliteStoreTest {
 protected:
  SqliteSearchIndexTest() {
    expect_ok(run_coro(stores.threads->create(make_thread("t1"))));
    int n = 0;
    for (auto text : {"제주도 항공권을 예약했어요", "숙소는 서귀포 쪽이 좋겠어요", "제주 바다 사진", "네 번째 말",
                      "다섯째 말", "여섯째 말", "일곱째 말"}) {
      ++n;
      expect_ok(run_coro(stores.messages->append(make_message("k" + std::to_string(n), "t1", text))));
    }
  }
  Ids find(std::string term) {
    Ids ids;
    for (const auto& hit : value_of(run_coro(stores.messages->search(std::move(term), std::nullopt, 50)))) {
      ids.push_back(hit.message_id);
    }
    return ids;
  }
};

TEST_F(SqliteSearchIndexTest, AChangedOrDeletedMessageKeepsExactlyOneIndexRow) {
  sql("UPDATE messages SET text='바뀐 문장입니다' WHERE id='k1'");
  EXPECT_EQ(find("항공권"), Ids{});
  EXPECT_EQ(find("바뀐 문장"), Ids{"k1"});
  sql("DELETE FROM messages WHERE id='k2'");
  EXPECT_EQ(find("서귀포"), Ids{});
  EXPECT_EQ(scalar("SELECT count(*) FROM messages_fts"), "6");
  EXPECT_EQ(scalar("SELECT count(*) FROM messages_fts f JOIN messages m ON m.rowid = f.rowid AND m.id = f.message_id"),
            "6");
}

TEST(SqliteSearchPhrase, DoublesQuotesAndWrapsTheTerm) {
  EXPECT_EQ(adapters::sqlite_messages::fts_phrase("abc"), "\"abc\"");
  EXPECT_EQ(adapters::sqlite_messages::fts_phrase("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(adapters::sqlite_messages::fts_phrase("AND OR *"), "\"AND OR *\"");
}

// The one loop of both plans of an indexed search: the matches in their order that the check takes (a long term's
// whole text), up to the limit with the hits of earlier windows, no match asked about past it; an error of the
// check (the search stopped: its caller gone, its time up) ends it with that error.
TEST(SqliteSearchTakeMatches, TakesCheckedMatchesInOrderUpToTheLimit) {
  using Rowids = std::vector<std::int64_t>;
  const Error gone = Error::internal("search stopped: its caller has gone");
  const Error too_slow = Error::timeout(std::string(domain::find::kSearchTooSlow));
  struct Case {
    std::string what;
    Rowids earlier;  // hits of earlier windows
    Rowids matches;
    std::uint32_t limit;
    bool checked;                  // with a check that refuses odd rowids (and fails at rowid 99 with `failure`)
    std::optional<Error> failure;  // what the check says of rowid 99
    Rowids hits;                   // all hits after the loop, when it does not fail
    Rowids asked;                  // the rowids the check was asked about, in order
  };
  const Case cases[] = {
      {"every match, fewer than the limit", {}, {5, 3, 8}, 10, false, {}, {5, 3, 8}, {}},
      {"the limit reached", {}, {5, 3, 8, 1}, 2, false, {}, {5, 3}, {}},
      {"a limit of none takes none", {}, {5, 3}, 0, true, {}, {}, {}},
      {"refused matches skipped, none asked past the limit", {}, {4, 3, 6, 8, 10}, 3, true, {}, {4, 6, 8},
       {4, 3, 6, 8}},
      {"earlier windows' hits count to the limit", {2}, {4, 6, 8}, 2, true, {}, {2, 4}, {4}},
      {"full before the window", {2, 4}, {6}, 2, true, {}, {2, 4}, {}},
      {"the caller gone", {}, {4, 99, 6}, 5, true, gone, {}, {4, 99}},
      {"the time up", {}, {4, 3, 99, 6}, 5, true, too_slow, {}, {4, 3, 99}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rowids asked;
    const adapters::sqlite_messages::Accept check = [&](std::int64_t rowid) -> Result<bool> {
      asked.push_back(rowid);
      if (rowid == 99 && c.failure) return fail(*c.failure);
      return rowid % 2 == 0;
    };
    Rowids hits = c.earlier;
    auto taken = adapters::sqlite_messages::take_matches(c.matches, c.checked ? &check : nullptr, c.limit, hits);
    EXPECT_EQ(asked, c.asked);
    if (c.failure) {
      ASSERT_FALSE(taken.has_value());
      EXPECT_EQ(taken.error().kind, c.failure->kind);
      EXPECT_EQ(taken.error().text, c.failure->text);
    } else {
      EXPECT_TRUE(taken.has_value());
      EXPECT_EQ(hits, c.hits);
    }
  }
}

// The fold the long terms are checked with is the index's own: what it says a text holds, the index matches.
TEST_F(SqliteSearchIndexTest, TheTrigramFoldIsTheIndexsOwn) {
  auto job = [](adapters::sqlite::Db& db) -> Result<void> {
    auto fold = adapters::sqlite::TrigramFold::open(db);
    if (!fold) return fail(std::move(fold).error());
    struct Case {
      std::string text, folded;
    };
    const Case cases[] = {
        {"The Quick BROWN fox", "the quick brown fox"},
        {"Réunion À L'ÉCOLE", "réunion à l'école"},  // beyond ASCII too
        {"제주도 항공권을 예약했어요", "제주도 항공권을 예약했어요"},
        {"ab", ""},  // fewer than three characters hold no trigram
        {std::string("abc\0DEF", 7), "abc"},  // the tokenizer stops at a NUL
    };
    for (const auto& c : cases) EXPECT_EQ(fold->fold(c.text), c.folded) << c.text;
    auto trigrams = fold->trigrams("AbCd");
    EXPECT_EQ(trigrams.size(), 2u);
    if (trigrams.size() == 2) {
      EXPECT_EQ(trigrams[0].folded, "abc");
      EXPECT_EQ(trigrams[0].piece, "AbC");
      EXPECT_EQ(trigrams[1].folded, "bcd");
      EXPECT_EQ(trigrams[1].piece, "bCd");
    }
    // The tokenizer reads a byte that cannot begin a character as part of the one before it (or as a character of
    // its own): each trigram's piece, looked up alone as a phrase is, is still that trigram.
    const std::string broken[] = {"제주도\x82" "def", "ab\xc3(\xe2\xc3\x9f cd", "xy\xf0\x9f\x98", "\x82\x82\x82\x82" "a"};
    for (const auto& text : broken) {
      const auto pieces = fold->trigrams(text);
      EXPECT_FALSE(pieces.empty()) << text;
      for (const auto& t : pieces) EXPECT_EQ(fold->fold(t.piece), t.folded) << text;
    }
    return ok();
  };
  expect_ok(run_coro(store->blocking(std::move(job))));
}

TEST_F(SqliteSearchIndexTest, AStopWatchInterruptsAStatementOnceItSaysSo) {
  auto job = [](adapters::sqlite::Db& db) -> Result<void> {
    constexpr std::string_view endless =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n";
    int asked = 0;
    {
      const adapters::sqlite::StopWhen watch(db, [&] { return ++asked >= 3; });
      auto q = db.prepare(endless);
      if (!q) return fail(std::move(q).error());
      auto row = q->step();
      EXPECT_FALSE(row.has_value());
      if (!row) {
        EXPECT_EQ(row.error().text, "interrupted");
      }
    }
    EXPECT_EQ(asked, 3);
    // Once the watch is gone the connection runs statements to their end again.
    auto q = db.prepare("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                        "SELECT count(*) FROM n");
    if (!q) return fail(std::move(q).error());
    auto row = q->step();
    if (!row) return fail(std::move(row).error());
    EXPECT_EQ(q->int64(0).value_or(0), 100000);
    return ok();
  };
  expect_ok(run_coro(store->blocking(std::move(job))));
}

// A search whose time is up fails with the time-out's text, whichever way it would look the term up.
TEST_F(SqliteSearchIndexTest, ASearchPastItsTimeLimitFailsWithATimeout) {
  adapters::SqliteMessages messages(*store, std::chrono::milliseconds(10), std::chrono::milliseconds(0));
  for (std::string term : {"제주", "항공권", "제주도 항공권을 예약했어요 그리고 숙소는"}) {
    auto hits = run_coro(messages.search(term, std::nullopt, 50));
    ASSERT_FALSE(hits.has_value()) << term;
    EXPECT_EQ(hits.error().kind, ErrorKind::timeout);
    EXPECT_EQ(hits.error().text, domain::find::kSearchTooSlow);
  }
}

// A caller that goes away while its search runs stops the search's statements: the job's stop turns at once.
TEST_F(SqliteSearchIndexTest, ACallerThatGoesAwayStopsItsSearch) {
  static std::promise<void> entered;
  static std::promise<bool> saw_stop;
  entered = {};
  saw_stop = {};
  adapters::sqlite_messages::SearchHooks hooks;
  hooks.job_start = [](const std::atomic<bool>& gone) {
    entered.set_value();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!gone && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    saw_stop.set_value(gone.load());
  };
  adapters::SqliteMessages messages(*store, std::chrono::milliseconds(10),
                                    std::chrono::milliseconds(domain::find::search_time_limit_ms), std::move(hooks));
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  std::atomic<bool> aborted = false;
  boost::asio::co_spawn(io, messages.search("제주도 항공권", std::nullopt, 50),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto) {
                          aborted = e != nullptr;
                        }));
  std::thread loop([&] {
    auto work = boost::asio::make_work_guard(io);
    io.run_for(std::chrono::seconds(30));
  });
  entered.get_future().wait();
  boost::asio::post(io, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  auto seen = saw_stop.get_future();
  const bool stopped = seen.get();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!aborted && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  io.stop();
  loop.join();
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(aborted);
}

}  // namespace
}  // namespace tavrel::test
