#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapters/store_contract/contract.hpp"
#include "support/async/runtime.hpp"

namespace tavrel::test {
namespace {

namespace asio = boost::asio;
using app::StreamEnd;
using domain::Author;
using domain::Delivery;

domain::Turn turn_of(std::int64_t elapsed_ms) {
  domain::Turn t;
  t.elapsed_ms = elapsed_ms;
  return t;
}

class MessagesTest : public StoreContract {
 protected:
  void SetUp() override {
    StoreContract::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    expect_ok(run_coro(stores.threads->create(make_thread("t1", 1, "첫 갈래"))));
    expect_ok(run_coro(stores.threads->create(make_thread("t2", 2, "둘째 갈래"))));
  }
  void append(domain::Message m) { expect_ok(run_coro(stores.messages->append(std::move(m)))); }
  // The text a reader sees, through the port.
  std::string text_of(const std::string& id) {
    for (const auto& m : value_of(run_coro(stores.messages->page("t1", std::nullopt, 100)))) {
      if (m.id == id) return m.text;
    }
    return "<missing>";
  }
  // The opening of a turn in an existing thread.
  static app::TurnOpening opening(domain::Message user, domain::Message agent, std::string preview,
                                  std::int64_t at_ms) {
    app::TurnOpening o;
    o.user = std::move(user);
    o.agent = std::move(agent);
    o.preview = std::move(preview);
    o.at_ms = at_ms;
    return o;
  }
  static std::vector<std::string> ids(const std::vector<domain::Message>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.id);
    return out;
  }
};

TEST_P(MessagesTest, AppendStoresTheAttachmentListAndCountsTheMessage) {
  auto m = make_message("m1", "t1", "사진 두 장", Author::user, Delivery::done, 42);
  m.attachments = {"a", "b"};
  append(m);
  append(make_message("m2", "t1", "답", Author::agent));
  EXPECT_EQ(value_of(run_coro(stores.threads->get("t1")))->message_count, 2u);

  auto page = value_of(run_coro(stores.messages->page("t1", std::nullopt, 10)));
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].attachments, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(page[0].author, Author::user);
  EXPECT_EQ(page[0].text, "사진 두 장");
  EXPECT_EQ(page[0].created_at_ms, 42);
  EXPECT_EQ(page[0].thread_id, "t1");
  EXPECT_FALSE(page[0].turn.has_value());
  EXPECT_EQ(page[1].author, Author::agent);
  EXPECT_TRUE(page[1].attachments.empty());
}

TEST_P(MessagesTest, AppendRefusesAMissingThreadAndARepeatedIdWithoutCounting) {
  auto orphan = run_coro(stores.messages->append(make_message("m1", "ghost", "x")));
  ASSERT_FALSE(orphan.has_value());
  EXPECT_TRUE(mentions(orphan.error().text, flavour().foreign_key_violation)) << orphan.error().text;

  append(make_message("m1", "t1", "처음"));
  auto repeated = run_coro(stores.messages->append(make_message("m1", "t2", "다시")));
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(value_of(run_coro(stores.threads->get("t1")))->message_count, 1u);
  EXPECT_EQ(value_of(run_coro(stores.threads->get("t2")))->message_count, 0u);
  EXPECT_EQ(text_of("m1"), "처음");
}

// A turn opens with the user message, the streaming answer and the running thread stored together: when any
// part fails nothing of it stays, so a thread never shows an answer streaming that it is not running.
TEST_P(MessagesTest, OpeningATurnStoresBothMessagesAndTheRunningStateOrNothing) {
  append(make_message("m0", "t1", "전에"));
  auto user = make_message("m1", "t1", "보고서 써 줘", Author::user, Delivery::done, 50);
  user.attachments = {"a"};
  auto opened = value_of(run_coro(stores.messages->open_turn(
      opening(user, make_message("m2", "t1", "", Author::agent, Delivery::streaming, 50), "보고서 써 줘", 60))));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->state, domain::ThreadState::running);
  EXPECT_EQ(opened->preview, "보고서 써 줘");
  EXPECT_EQ(opened->updated_at_ms, 60);
  EXPECT_EQ(opened->message_count, 3u);
  auto page = value_of(run_coro(stores.messages->page("t1", std::nullopt, 10)));
  EXPECT_EQ(ids(page), (std::vector<std::string>{"m0", "m1", "m2"}));
  EXPECT_EQ(page[1].attachments, (std::vector<std::string>{"a"}));
  EXPECT_EQ(page[2].delivery, Delivery::streaming);
  EXPECT_EQ(value_of(run_coro(stores.messages->threads_streaming())), (std::vector<std::string>{"t1"}));

  // The answer's id is taken already: the user message is not kept and the thread stays as it was.
  auto clash = run_coro(stores.messages->open_turn(opening(
      make_message("m3", "t2", "둘째"), make_message("m1", "t2", "", Author::agent, Delivery::streaming), "둘째", 70)));
  ASSERT_FALSE(clash.has_value());
  auto t2 = value_of(run_coro(stores.threads->get("t2")));
  EXPECT_EQ(t2->state, domain::ThreadState::idle);
  EXPECT_EQ(t2->updated_at_ms, 2);
  EXPECT_EQ(t2->message_count, 0u);
  EXPECT_TRUE(value_of(run_coro(stores.messages->page("t2", std::nullopt, 10))).empty());

  // A thread that does not exist stores nothing.
  auto ghost = value_of(run_coro(stores.messages->open_turn(opening(
      make_message("g1", "ghost", "x"), make_message("g2", "ghost", "", Author::agent, Delivery::streaming), "x", 80))));
  EXPECT_FALSE(ghost);
  EXPECT_TRUE(value_of(run_coro(stores.messages->page("ghost", std::nullopt, 10))).empty());
}

// A send's first write: the new thread, both messages, the running state, the cleared session key and the ledger
// entry of its client id. When any part is refused, none of it stays: no thread without its message, no entry naming
// messages that are not stored.
TEST_P(MessagesTest, OpeningATurnInANewThreadStoresTheThreadAndTheLedgerEntryWithItOrNothing) {
  auto new_thread_opening = [](std::string thread_id, std::string user_id, std::string agent_id) {
    app::TurnOpening o = opening(make_message(user_id, thread_id, "새 갈래에서", Author::user, Delivery::done, 90),
                                 make_message(agent_id, thread_id, "", Author::agent, Delivery::streaming, 90),
                                 "새 갈래에서", 95);
    o.new_thread = make_thread(thread_id, 90, "새 갈래");
    o.new_thread->state = domain::ThreadState::running;
    o.client_id = "c-1";
    return o;
  };
  ASSERT_EQ(value_of(run_coro(stores.queue->claim_client_send("c-1", clock->now_ms()))), std::nullopt);

  // The answer's id is taken already (by t1's m0): nothing of the send is stored.
  append(make_message("m0", "t1", "전에"));
  auto refused = run_coro(stores.messages->open_turn(new_thread_opening("t3", "p1", "m0")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(value_of(run_coro(stores.threads->get("t3"))));
  EXPECT_EQ(value_of(run_coro(stores.queue->claim_client_send("c-1", clock->now_ms()))), domain::ClientSend{});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE id='p1'"), "0");

  // The retry stores all of it.
  auto opened = value_of(run_coro(stores.messages->open_turn(new_thread_opening("t3", "p1", "p2"))));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->id, "t3");
  EXPECT_EQ(opened->title, "새 갈래");
  EXPECT_EQ(opened->state, domain::ThreadState::running);
  EXPECT_EQ(opened->message_count, 2u);
  EXPECT_EQ(opened->updated_at_ms, 95);
  EXPECT_EQ(ids(value_of(run_coro(stores.messages->page("t3", std::nullopt, 10)))),
            (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(value_of(run_coro(stores.queue->claim_client_send("c-1", clock->now_ms()))),
            (domain::ClientSend{"t3", "p1", "p2"}));

  // A new session clears the thread's key in the same write; without one the key stays.
  expect_ok(run_coro(stores.threads->set_session_key("t1", "열쇠")));
  expect_ok(run_coro(stores.threads->set_session_key("t2", "열쇠")));
  auto keeps = opening(make_message("k1", "t2", "이어서"), make_message("k2", "t2", "", Author::agent,
                                                                         Delivery::streaming), "이어서", 100);
  ASSERT_TRUE(value_of(run_coro(stores.messages->open_turn(std::move(keeps)))));
  EXPECT_EQ(value_of(run_coro(stores.threads->session_key("t2"))), "열쇠");
  auto fresh = opening(make_message("n1", "t1", "새로"), make_message("n2", "t1", "", Author::agent,
                                                                       Delivery::streaming), "새로", 100);
  fresh.new_session = true;
  ASSERT_TRUE(value_of(run_coro(stores.messages->open_turn(std::move(fresh)))));
  EXPECT_EQ(value_of(run_coro(stores.threads->session_key("t1"))), std::nullopt);
}

TEST_P(MessagesTest, ThreadsWithAStreamingAnswerAreListedWhateverTheirState) {
  EXPECT_TRUE(value_of(run_coro(stores.messages->threads_streaming())).empty());
  append(make_message("m1", "t2", "반쯤", Author::agent, Delivery::streaming));
  append(make_message("m2", "t2", "또", Author::agent, Delivery::streaming));
  append(make_message("m3", "t1", "끝", Author::agent, Delivery::done));
  EXPECT_EQ(value_of(run_coro(stores.messages->threads_streaming())), (std::vector<std::string>{"t2"}));
  expect_ok(run_coro(stores.messages->finish_stream("m1", StreamEnd::failed, std::nullopt)));
  expect_ok(run_coro(stores.messages->finish_stream("m2", StreamEnd::done, std::nullopt)));
  EXPECT_TRUE(value_of(run_coro(stores.messages->threads_streaming())).empty());
}

TEST_P(MessagesTest, EachCloseKeepsHowTheAnswerEndedAndCutThreadsAreThoseWhoseNewestAnswerWasCut) {
  struct Case {
    const char* thread;
    StreamEnd end;
    const char* delivery;
    std::int64_t created_at_ms;
    bool later_answer;  // a newer answer of the thread, ended well
    bool listed;        // among the cut threads since 500
  };
  const Case cases[] = {
      {"cut", StreamEnd::cut, "failed", 1000, false, true},
      {"cut-then-answered", StreamEnd::cut, "failed", 1000, true, false},
      {"cut-long-ago", StreamEnd::cut, "failed", 100, false, false},
      {"stopped", StreamEnd::stopped, "failed", 1000, false, false},
      {"failed", StreamEnd::failed, "failed", 1000, false, false},
      {"done", StreamEnd::done, "done", 1000, false, false},
  };
  std::vector<std::string> listed;
  for (const auto& c : cases) {
    expect_ok(run_coro(stores.threads->create(make_thread(c.thread, 3))));
    const std::string id = std::string(c.thread) + "-a";
    append(make_message(id, c.thread, "답", Author::agent, Delivery::streaming, c.created_at_ms));
    // A user message after the answer does not hide it; only a newer answer does.
    append(make_message(std::string(c.thread) + "-b", c.thread, "다음 말", Author::user, Delivery::done, 2000));
    expect_ok(run_coro(stores.messages->finish_stream(id, c.end, std::nullopt)));
    if (c.later_answer) {
      append(make_message(std::string(c.thread) + "-c", c.thread, "", Author::agent, Delivery::streaming, 2000));
      expect_ok(run_coro(stores.messages->finish_stream(std::string(c.thread) + "-c", StreamEnd::done, std::nullopt)));
    }
    EXPECT_EQ(scalar("SELECT ending FROM messages WHERE id='" + id + "'"), app::stream_end_text(c.end)) << c.thread;
    EXPECT_EQ(scalar("SELECT delivery FROM messages WHERE id='" + id + "'"), c.delivery) << c.thread;
    if (c.listed) listed.push_back(c.thread);
  }
  EXPECT_EQ(value_of(run_coro(stores.messages->threads_cut(500))), listed);
  // A second close changes nothing, the ending neither.
  expect_ok(run_coro(stores.messages->finish_stream("done-a", StreamEnd::cut, "또")));
  EXPECT_EQ(scalar("SELECT ending FROM messages WHERE id='done-a'"), "done");
}

// A close given the whole answer stores that text (then the tail) in place of whatever pieces the store holds,
// also when it lost some it had taken or holds some written behind; once closed, it stays.
TEST_P(MessagesTest, ACloseGivenTheWholeAnswerStoresItWhateverPiecesTheStoreHolds) {
  struct Case {
    const char* id;
    std::vector<const char*> stored_pieces;  // what reached the store
    std::optional<std::string> tail;
    StreamEnd end;
    std::string text;
  };
  const Case cases[] = {
      {"lost-middle", {"앞 ", "끝"}, std::nullopt, StreamEnd::done, "앞 가운데 끝"},
      {"lost-all", {}, "꼬리", StreamEnd::stopped, "앞 가운데 끝\n\n꼬리"},
      {"all-there", {"앞 ", "가운데 ", "끝"}, std::nullopt, StreamEnd::done, "앞 가운데 끝"},
  };
  for (const auto& c : cases) {
    append(make_message(c.id, "t1", "", Author::agent, Delivery::streaming));
    for (auto piece : c.stored_pieces) expect_ok(run_coro(stores.messages->stream_append(c.id, piece)));
    expect_ok(run_coro(stores.messages->finish_stream(c.id, c.end, c.tail, std::string("앞 가운데 끝"))));
    EXPECT_EQ(text_of(c.id), c.text) << c.id;
    EXPECT_EQ(scalar(std::string("SELECT ending FROM messages WHERE id='") + c.id + "'"),
              app::stream_end_text(c.end)) << c.id;
    expect_ok(run_coro(stores.messages->finish_stream(c.id, StreamEnd::failed, "또", std::string("다른 글"))));
    EXPECT_EQ(text_of(c.id), c.text) << c.id;
  }
}

// Cut answers a start handled are no longer listed as cut threads; those that began at or after the given time
// (the answers that start opened) and other threads' are.
TEST_P(MessagesTest, SettledCutsAreNoLongerListed) {
  for (auto [thread, at] : {std::pair{"old", 1000}, std::pair{"other", 1000}, std::pair{"fresh", 3000}}) {
    expect_ok(run_coro(stores.threads->create(make_thread(thread, 3))));
    const std::string id = std::string(thread) + "-a";
    append(make_message(id, thread, "반", Author::agent, Delivery::streaming, at));
    expect_ok(run_coro(stores.messages->finish_stream(id, StreamEnd::cut, std::nullopt)));
  }
  using Ids = std::vector<std::string>;
  EXPECT_EQ(value_of(run_coro(stores.messages->threads_cut(500))), (Ids{"fresh", "old", "other"}));
  expect_ok(run_coro(stores.messages->settle_cuts({"old", "fresh"}, 2000)));
  EXPECT_EQ(value_of(run_coro(stores.messages->threads_cut(500))), (Ids{"fresh", "other"}));
  EXPECT_EQ(scalar("SELECT delivery FROM messages WHERE id='old-a'"), "failed");
  expect_ok(run_coro(stores.messages->settle_cuts({}, 5000)));
  EXPECT_EQ(value_of(run_coro(stores.messages->threads_cut(500))), (Ids{"fresh", "other"}));
}

TEST_P(MessagesTest, PagesAndWindowsComeOldestFirst) {
  for (auto id : {"m1", "m2", "m3", "m4"}) append(make_message(id, "t1", id));
  append(make_message("m0", "t2", "다른 갈래"));
  using Ids = std::vector<std::string>;
  std::optional<std::string> none;

  EXPECT_EQ(ids(value_of(run_coro(stores.messages->page("t1", none, 2)))), (Ids{"m3", "m4"}));
  EXPECT_EQ(ids(value_of(run_coro(stores.messages->page("t1", "m3", 2)))), (Ids{"m1", "m2"}));
  EXPECT_EQ(ids(value_of(run_coro(stores.messages->page("t1", "m2", 2)))), (Ids{"m1"}));
  EXPECT_EQ(ids(value_of(run_coro(stores.messages->page("t1", "m1", 2)))), Ids{});
  EXPECT_EQ(ids(value_of(run_coro(stores.messages->page("t1", none, 0)))), Ids{});
  EXPECT_EQ(ids(value_of(run_coro(stores.messages->page("ghost", none, 5)))), Ids{});

  EXPECT_EQ(ids(value_of(run_coro(stores.messages->window("t1", "m2", none, 10)))), (Ids{"m2", "m3", "m4"}));
  EXPECT_EQ(ids(value_of(run_coro(stores.messages->window("t1", "m2", "m4", 10)))), (Ids{"m2", "m3"}));
  EXPECT_EQ(ids(value_of(run_coro(stores.messages->window("t1", "m2", none, 1)))), (Ids{"m4"}));
}

TEST_P(MessagesTest, AStreamingAnswerGrowsUntilItIsClosed) {
  append(make_message("m1", "t1", "he", Author::agent, Delivery::streaming));
  for (auto piece : {"l", "", "lo"}) expect_ok(run_coro(stores.messages->stream_append("m1", piece)));
  EXPECT_EQ(text_of("m1"), "hello");
  EXPECT_EQ(value_of(run_coro(stores.messages->page("t1", std::nullopt, 1)))[0].delivery, Delivery::streaming);
  expect_ok(run_coro(stores.messages->finish_stream("m1", StreamEnd::done, "꼬리")));
  EXPECT_EQ(text_of("m1"), "hello\n\n꼬리");
  EXPECT_EQ(scalar("SELECT delivery FROM messages WHERE id='m1'"), "done");

  // Once closed, neither a late piece nor a second close changes it.
  expect_ok(run_coro(stores.messages->stream_append("m1", "늦은 조각")));
  expect_ok(run_coro(stores.messages->finish_stream("m1", StreamEnd::failed, "또")));
  EXPECT_EQ(text_of("m1"), "hello\n\n꼬리");
  EXPECT_EQ(scalar("SELECT delivery FROM messages WHERE id='m1'"), "done");

  // Missing messages are no error.
  expect_ok(run_coro(stores.messages->stream_append("ghost", "x")));
  expect_ok(run_coro(stores.messages->finish_stream("ghost", StreamEnd::done, std::nullopt)));
  expect_ok(run_coro(stores.messages->set_turn("ghost", turn_of(1))));
}

// An answer's close and its thread's new state are stored together: both, or (the thread's write refused) neither,
// the answer then still streaming with every piece it had. A thread that is gone leaves the close as finish_stream's.
TEST_P(MessagesTest, AnAnswersCloseAndItsThreadsNewStateAreStoredTogetherOrNotAtAll) {
  ASSERT_TRUE(value_of(run_coro(stores.threads->touch("t1", domain::ThreadState::running, "질문", 10))));
  append(make_message("m1", "t1", "반쯤", Author::agent, Delivery::streaming));
  expect_ok(run_coro(stores.messages->stream_append("m1", " 더")));
  const app::ThreadAfter idle{domain::ThreadState::idle, "반쯤 더 끝", 90};
  if (on_postgres()) {
    sql("CREATE FUNCTION refuse_thread() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'thread writes refused'; END $$; "
        "CREATE TRIGGER refuse_thread BEFORE UPDATE ON threads FOR EACH ROW EXECUTE FUNCTION refuse_thread()");
  } else {
    sql("CREATE TRIGGER refuse_thread BEFORE UPDATE ON threads BEGIN SELECT RAISE(ABORT, 'thread writes refused'); "
        "END");
  }
  auto refused = run_coro(stores.messages->close_with_thread("m1", StreamEnd::done, std::nullopt,
                                                             std::string("반쯤 더 끝"), "t1", idle));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(text_of("m1"), "반쯤 더");
  EXPECT_EQ(scalar("SELECT delivery FROM messages WHERE id='m1'"), "streaming");
  EXPECT_EQ(value_of(run_coro(stores.threads->get("t1")))->state, domain::ThreadState::running);
  sql(on_postgres() ? "DROP TRIGGER refuse_thread ON threads" : "DROP TRIGGER refuse_thread");

  auto closed = value_of(run_coro(stores.messages->close_with_thread("m1", StreamEnd::done, std::nullopt,
                                                                     std::string("반쯤 더 끝"), "t1", idle)));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->state, domain::ThreadState::idle);
  EXPECT_EQ(closed->preview, "반쯤 더 끝");
  EXPECT_EQ(closed->updated_at_ms, 90);
  EXPECT_EQ(closed->message_count, 1u);
  EXPECT_EQ(text_of("m1"), "반쯤 더 끝");
  EXPECT_EQ(scalar("SELECT delivery FROM messages WHERE id='m1'"), "done");
  EXPECT_EQ(scalar("SELECT count(*) FROM " + std::string(on_postgres() ? "message_chunks" : "message_pieces")), "0");

  // Closed already: the answer stays as it is, the thread takes the new state.
  auto again = value_of(run_coro(stores.messages->close_with_thread(
      "m1", StreamEnd::failed, "또", std::nullopt, "t1", app::ThreadAfter{domain::ThreadState::failed, "또", 95})));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state, domain::ThreadState::failed);
  EXPECT_EQ(text_of("m1"), "반쯤 더 끝");

  // The thread is gone: none, and the answer is closed all the same.
  append(make_message("m2", "t2", "다른", Author::agent, Delivery::streaming));
  EXPECT_FALSE(value_of(run_coro(stores.messages->close_with_thread("m2", StreamEnd::cut, "끊김", std::nullopt,
                                                                    "ghost", idle))));
  EXPECT_EQ(scalar("SELECT delivery FROM messages WHERE id='m2'"), "failed");
}

// A close the store refuses hands the pieces it took back to wait, once, ahead of those taken since: the answer
// still streams with every piece, and the close that is then taken stores each of them once, in order. Both
// closes, each refused where its transaction fails (the answer's row, or the thread's after it).
TEST_P(MessagesTest, ARefusedCloseHandsItsWaitingPiecesBackOnce) {
  struct Case {
    std::string what;
    bool with_thread;
    std::string refused_table;
  };
  const Case cases[] = {
      {"finish_stream, the answer's write refused", false, "messages"},
      {"close_with_thread, the answer's write refused", true, "messages"},
      {"close_with_thread, the thread's write refused", true, "threads"},
  };
  const app::ThreadAfter idle{domain::ThreadState::idle, "끝", 90};
  int n = 0;
  for (const auto& c : cases) {
    // A read before the retry lets the pieces handed back reach the store first; without one the retried close
    // carries them itself.
    for (const bool read_between : {true, false}) {
      SCOPED_TRACE(c.what + (read_between ? ", read before the retry" : ", retried at once"));
      const std::string id = "m" + std::to_string(++n);
      append(make_message(id, "t1", "부분", Author::agent, Delivery::streaming));
      const std::string trigger = "refuse_" + c.refused_table;
      if (on_postgres()) {
        sql("CREATE OR REPLACE FUNCTION refuse_write() RETURNS trigger LANGUAGE plpgsql AS "
            "$$ BEGIN RAISE EXCEPTION 'writes refused'; END $$; CREATE TRIGGER " +
            trigger + " BEFORE UPDATE ON " + c.refused_table + " FOR EACH ROW EXECUTE FUNCTION refuse_write()");
      } else {
        sql("CREATE TRIGGER " + trigger + " BEFORE UPDATE ON " + c.refused_table +
            " BEGIN SELECT RAISE(ABORT, 'writes refused'); END");
      }
      // A piece taken behind, then at once the close, which takes it along while it still waits.
      const auto close_after = [&](std::string piece) -> asio::awaitable<Result<void>> {
        async::LoopThreadMark mark(co_await asio::this_coro::executor);
        EXPECT_TRUE(stores.messages->append_behind(id, piece));
        if (!c.with_thread) co_return co_await stores.messages->finish_stream(id, StreamEnd::done, std::nullopt);
        auto closed =
            co_await stores.messages->close_with_thread(id, StreamEnd::done, std::nullopt, std::nullopt, "t1", idle);
        if (!closed) co_return fail(std::move(closed).error());
        co_return ok();
      };
      EXPECT_FALSE(run_coro(close_after(" 더")).has_value());
      sql(on_postgres() ? "DROP TRIGGER " + trigger + " ON " + c.refused_table : "DROP TRIGGER " + trigger);
      EXPECT_EQ(scalar("SELECT delivery FROM messages WHERE id='" + id + "'"), "streaming");
      if (read_between) {
        EXPECT_EQ(text_of(id), "부분 더") << "the refused close's pieces wait again";
      }
      expect_ok(run_coro(close_after(" 끝")));
      EXPECT_EQ(text_of(id), "부분 더 끝");
      EXPECT_EQ(scalar("SELECT delivery FROM messages WHERE id='" + id + "'"), "done");
    }
  }
}

TEST_P(MessagesTest, APieceTakenBehindOnALoopThreadIsStoredLikeAnAppendedOne) {
  append(make_message("m1", "t1", "he", Author::agent, Delivery::streaming));
  // Off a loop thread the store takes nothing: the caller falls back to stream_append.
  EXPECT_FALSE(stores.messages->append_behind("m1", "zz"));
  std::vector<bool> taken;
  run_coro([&]() -> asio::awaitable<void> {
    async::LoopThreadMark mark(co_await asio::this_coro::executor);
    for (auto piece : {"l", "", "lo"}) taken.push_back(stores.messages->append_behind("m1", piece));
  }());
  EXPECT_EQ(taken, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(text_of("m1"), "hello");
  // Pieces still waiting when the close comes are folded in before the tail, in order.
  run_coro([&]() -> asio::awaitable<void> {
    async::LoopThreadMark mark(co_await asio::this_coro::executor);
    stores.messages->append_behind("m1", " world");
    expect_ok(co_await stores.messages->finish_stream("m1", StreamEnd::done, "꼬리"));
  }());
  EXPECT_EQ(text_of("m1"), "hello world\n\n꼬리");
  // A late piece does not reopen a closed message.
  run_coro([&]() -> asio::awaitable<void> {
    async::LoopThreadMark mark(co_await asio::this_coro::executor);
    stores.messages->append_behind("m1", "늦은 조각");
    co_return;
  }());
  EXPECT_EQ(text_of("m1"), "hello world\n\n꼬리");
}

// The notice follows a blank line after the answer's text (its row's or its pieces'), and stands alone when the
// answer has no text at all.
TEST_P(MessagesTest, AFailedCloseAddsOnlyANonEmptyTail) {
  struct Case {
    const char* row_text;
    std::optional<std::string> piece;
    std::optional<std::string> tail;
    std::optional<std::string> whole;
    std::string text;
    bool stored = false;  // the piece reached the store before the close (a read settles it), else it waits
  };
  const Case cases[] = {
      {"부분", std::nullopt, "⚠️ 끊겼어요", std::nullopt, "부분\n\n⚠️ 끊겼어요"},
      {"부분", std::nullopt, "", std::nullopt, "부분"},
      {"부분", std::nullopt, std::nullopt, std::nullopt, "부분"},
      {"", std::nullopt, "⚠️ 끊겼어요", std::nullopt, "⚠️ 끊겼어요"},
      {"", "조각", "⚠️ 끊겼어요", std::nullopt, "조각\n\n⚠️ 끊겼어요"},
      // The row has no text, its stored pieces do: the notice follows them after the blank line.
      {"", "조각", "⚠️ 끊겼어요", std::nullopt, "조각\n\n⚠️ 끊겼어요", true},
      {"부분", " 더", "⚠️ 끊겼어요", std::nullopt, "부분 더\n\n⚠️ 끊겼어요", true},
      {"", std::nullopt, "⚠️ 끊겼어요", "", "⚠️ 끊겼어요"},
      {"부분", std::nullopt, "⚠️ 끊겼어요", "", "⚠️ 끊겼어요"},  // the whole answer given had no text
      {"", std::nullopt, std::nullopt, std::nullopt, ""},
  };
  int n = 0;
  for (const auto& k : cases) {
    std::string id = "m" + std::to_string(++n);
    append(make_message(id, "t1", k.row_text, Author::agent, Delivery::streaming));
    if (k.piece) expect_ok(run_coro(stores.messages->stream_append(id, *k.piece)));
    if (k.stored) {
      ASSERT_EQ(text_of(id), k.row_text + *k.piece);
      ASSERT_EQ(scalar("SELECT count(*) FROM " + std::string(on_postgres() ? "message_chunks" : "message_pieces") +
                       " WHERE message_id='" + id + "'"),
                "1");
    }
    expect_ok(run_coro(stores.messages->finish_stream(id, StreamEnd::failed, k.tail, k.whole)));
    EXPECT_EQ(text_of(id), k.text) << id;
    EXPECT_EQ(scalar("SELECT delivery FROM messages WHERE id='" + id + "'"), "failed");
  }
}

TEST_P(MessagesTest, SetTurnOverwritesTheStatistics) {
  append(make_message("m1", "t1", "답", Author::agent));
  domain::Turn full{
      .elapsed_ms = 1500,
      .context_tokens = 12000,
      .context_pct = 6,
      .usage = domain::Usage{.input = 100, .cached = 80, .output = 20, .cost_micros = 3400, .tool_turns = 2}};
  expect_ok(run_coro(stores.messages->set_turn("m1", full)));
  auto read = value_of(run_coro(stores.messages->page("t1", std::nullopt, 1)));
  ASSERT_TRUE(read[0].turn.has_value());
  EXPECT_EQ(read[0].turn->elapsed_ms, 1500);
  EXPECT_EQ(read[0].turn->context_tokens, 12000);
  EXPECT_EQ(read[0].turn->context_pct, 6);
  ASSERT_TRUE(read[0].turn->usage.has_value());
  EXPECT_EQ(read[0].turn->usage->input, 100);
  EXPECT_EQ(read[0].turn->usage->cached, 80);
  EXPECT_EQ(read[0].turn->usage->output, 20);
  EXPECT_EQ(read[0].turn->usage->cost_micros, 3400);
  EXPECT_EQ(read[0].turn->usage->tool_turns, 2);

  expect_ok(run_coro(stores.messages->set_turn("m1", turn_of(9))));
  read = value_of(run_coro(stores.messages->page("t1", std::nullopt, 1)));
  EXPECT_EQ(read[0].turn->elapsed_ms, 9);
  EXPECT_EQ(read[0].turn->context_tokens, std::nullopt);
  EXPECT_FALSE(read[0].turn->usage.has_value());
  EXPECT_EQ(scalar("SELECT tokens_out FROM messages WHERE id='m1'"), "NULL");
}

TEST_P(MessagesTest, RowsWithOddValuesReadWithFallbacks) {
  for (auto id : {"m1", "m2", "m3", "m4"}) append(make_message(id, "t1", id));
  sql("UPDATE messages SET author='robot', delivery='weird', attachments='{\"a\":1}' WHERE id='m1';"
      "UPDATE messages SET elapsed_ms=10, tokens_in=NULL WHERE id='m2';"
      "UPDATE messages SET elapsed_ms=10, tokens_in=5, tokens_cached=NULL, tokens_out=NULL WHERE id='m3';"
      "UPDATE messages SET elapsed_ms=NULL, tokens_in=5 WHERE id='m4';");
  auto read = value_of(run_coro(stores.messages->page("t1", std::nullopt, 10)));
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(read[0].author, Author::agent);
  EXPECT_EQ(read[0].delivery, Delivery::done);
  EXPECT_TRUE(read[0].attachments.empty());
  ASSERT_TRUE(read[1].turn.has_value());
  EXPECT_FALSE(read[1].turn->usage.has_value());
  ASSERT_TRUE(read[2].turn->usage.has_value());
  EXPECT_EQ(read[2].turn->usage->input, 5);
  EXPECT_EQ(read[2].turn->usage->cached, 0);
  EXPECT_EQ(read[2].turn->usage->output, 0);
  EXPECT_FALSE(read[3].turn.has_value());
}

TEST_P(MessagesTest, MessageTextsWithANulAreStoredWithTheBackendsRule) {
  const std::string nul_text("앞\0뒤", 7);
  const std::string stored = flavour().replaces_nul ? "앞\xEF\xBF\xBD뒤" : nul_text;
  append(make_message("m1", "t1", nul_text));
  append(make_message("m2", "t1", "", Author::agent, Delivery::streaming));
  expect_ok(run_coro(stores.messages->stream_append("m2", nul_text)));
  expect_ok(run_coro(stores.messages->finish_stream("m2", StreamEnd::done, nul_text)));
  EXPECT_EQ(text_of("m1"), stored);
  EXPECT_EQ(text_of("m2"), stored + "\n\n" + stored);
}

TEST_P(MessagesTest, TurnsSinceListsFinishedAnswersWithTheirPrompt) {
  auto add = [&](std::string id, std::string thread, Author author, Delivery delivery, std::int64_t created,
                 std::optional<std::int64_t> elapsed, std::string text = "") {
    append(make_message(id, thread, text.empty() ? id : text, author, delivery, created));
    if (elapsed) expect_ok(run_coro(stores.messages->set_turn(id, turn_of(*elapsed))));
  };
  add("m01", "t1", Author::agent, Delivery::done, 100, 50);  // no user message before it
  add("m02", "t1", Author::user, Delivery::done, 200, std::nullopt, "첫 질문");
  add("m03", "t1", Author::agent, Delivery::failed, 900, 250);           // began before, ended after
  add("m04", "t1", Author::user, Delivery::done, 1000, 5, "둘째 질문");  // user messages never count
  add("m05", "t1", Author::agent, Delivery::done, 1050, 50);             // ends exactly at the time
  add("m06", "t1", Author::agent, Delivery::streaming, 1200, 10);        // still streaming
  add("m07", "t1", Author::agent, Delivery::done, 1300, std::nullopt);   // no statistics
  add("m08", "t1", Author::system, Delivery::done, 1400, 10);
  add("m09", "t2", Author::agent, Delivery::done, 1500, 10);
  add("m10", "t1", Author::agent, Delivery::done, 800, 100);  // ended before the time

  auto records = value_of(run_coro(stores.messages->turns_since(1100)));
  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r.message_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"m09", "m05", "m03"}));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].prompt, "");
  EXPECT_EQ(records[0].thread_title, "둘째 갈래");
  EXPECT_EQ(records[1].prompt, "둘째 질문");
  EXPECT_EQ(records[1].ended_at_ms, 1100);
  EXPECT_TRUE(records[1].ok);
  EXPECT_EQ(records[2].prompt, "첫 질문");
  EXPECT_FALSE(records[2].ok);
  EXPECT_EQ(records[2].elapsed_ms, 250);

  auto all = value_of(run_coro(stores.messages->turns_since(0)));
  EXPECT_EQ(all.back().message_id, "m01");
  EXPECT_EQ(all.back().prompt, "");
}

TAVREL_STORE_CONTRACT(MessagesTest);

}  // namespace
}  // namespace tavrel::test
