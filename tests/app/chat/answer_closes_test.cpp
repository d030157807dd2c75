#include "app/chat/answer_closes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "app/chat/pipeline_fixture.hpp"
#include "app/chat/turn_runner.hpp"

namespace tavrel::testing {
namespace {

using domain::Delivery;
using domain::ThreadState;

// An answer of one piece, "답", whose close the store refuses `refusals` times.
app::Sent answer_with_refused_close(Pipeline& p, const std::string& thread_id, int refusals) {
  p.db->fail_next("finish_stream", refusals);
  return Pipeline::sent(p.send(thread_id, "질문"));
}

std::vector<domain::Message> read_messages(Pipeline& p, const std::string& thread_id) {
  auto page = p.run(p.svc->messages(thread_id, std::nullopt, 50));
  EXPECT_TRUE(page.has_value());
  return page ? *page : std::vector<domain::Message>{};
}

domain::Thread read_thread(Pipeline& p, const std::string& thread_id) {
  auto t = p.run(p.svc->thread(thread_id));
  EXPECT_TRUE(t && *t);
  return t && *t ? **t : domain::Thread{};
}

TEST(AnswerCloses, ARefusedCloseWaitsReadsAsEndedAndIsWrittenOnceTheStoreAnswers) {
  LogCapture logs;
  Pipeline p;
  p.db->add_thread("t1");
  // The first try and the writer's next two are refused; the store answers at the third (after 500 + 1000 +
  // 2000 ms).
  auto s = answer_with_refused_close(p, "t1", 3);
  const std::string id = s.agent_message.id;

  // Live clients saw the end at once.
  auto ended = p.events_of<domain::chat_event::MessageEnded>();
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(ended.back().message_id, id);
  EXPECT_TRUE(ended.back().ok);
  // The store still has it streaming and the thread running; reads show it as it ended.
  EXPECT_EQ(p.db->message(id)->delivery, Delivery::streaming);
  EXPECT_EQ(p.db->thread("t1")->state, ThreadState::running);
  auto shown = read_messages(p, "t1");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].delivery, Delivery::done);
  EXPECT_EQ(shown[1].text, "답");
  EXPECT_TRUE(shown[1].turn);
  EXPECT_EQ(read_thread(p, "t1").state, ThreadState::idle);
  EXPECT_TRUE(p.svc->closes()->waiting("t1"));

  p.bus->clear();
  p.advance(500);
  p.advance(1000);
  EXPECT_EQ(p.db->message(id)->delivery, Delivery::streaming);
  p.advance(2000);
  EXPECT_EQ(p.db->message(id)->delivery, Delivery::done);
  EXPECT_EQ(p.db->message(id)->text, "답");
  EXPECT_TRUE(p.db->message(id)->turn);
  EXPECT_EQ(p.db->endings[id], app::StreamEnd::done);
  EXPECT_EQ(p.db->thread("t1")->state, ThreadState::idle);
  EXPECT_FALSE(p.svc->closes()->waiting());
  // The thread's state is told once it is stored; the end was told before and is not told again.
  EXPECT_EQ(p.bus->types(), (std::vector<std::string>{"thread_updated"}));
  EXPECT_EQ(count_lines(logs, {"답을 닫지 못해 저장소가 받을 때까지 미룬다"}), 1u);
}

// A list read that the store answers only after the waiting close has been written (the read saw the thread
// running, the overlay no longer holds the close) is taken again: it never shows the answer's thread as running.
TEST(AnswerCloses, AReadThatRanWhileTheWaitingCloseWasWrittenShowsTheThreadAsItEnded) {
  Pipeline p;
  p.db->add_thread("t1");
  answer_with_refused_close(p, "t1", 3);  // written at the writer's third try, 3500 ms on
  ASSERT_EQ(p.db->thread("t1")->state, ThreadState::running);
  p.db->pause_next_list = [&]() -> boost::asio::awaitable<void> { co_await p.clock->sleep_ms(4000); };
  auto listed = std::make_shared<std::optional<Result<std::vector<domain::Thread>>>>();
  boost::asio::co_spawn(
      p.ioc, [&p, listed]() -> boost::asio::awaitable<void> { listed->emplace(co_await p.svc->list_threads(10)); },
      boost::asio::detached);
  p.settle();
  for (std::int64_t step : {500, 1000, 2000}) p.advance(step);
  ASSERT_FALSE(p.svc->closes()->waiting());
  ASSERT_FALSE(listed->has_value());
  p.advance(500);  // the paused read comes back
  ASSERT_TRUE(listed->has_value() && **listed);
  ASSERT_EQ((**listed)->size(), 1u);
  EXPECT_EQ((**listed)->front().state, ThreadState::idle);
}

// A change of display or of title while a close waits hands back and tells the thread as reads show it: idle with
// the answer's end, never the stored `running`.
TEST(AnswerCloses, AThreadChangedWhileItsCloseWaitsIsHandedBackAndToldAsItEnded) {
  Pipeline p;
  p.db->add_thread("t1");
  (void)answer_with_refused_close(p, "t1", 1000);
  ASSERT_EQ(p.db->thread("t1")->state, ThreadState::running);
  const domain::Thread shown = read_thread(p, "t1");
  ASSERT_EQ(shown.state, ThreadState::idle);

  domain::DisplayUpdate pin;
  pin.pinned = true;
  struct Change {
    const char* name;
    std::function<Result<std::optional<domain::Thread>>()> make;
  };
  const std::vector<Change> changes = {
      {"display", [&] { return p.run(p.svc->update_display("t1", pin)); }},
      {"title", [&] { return p.run(p.svc->rename_thread("t1", std::string("새 제목"))); }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    p.bus->clear();
    auto changed = change.make();
    ASSERT_TRUE(changed && *changed);
    EXPECT_EQ((*changed)->state, ThreadState::idle);
    EXPECT_EQ((*changed)->preview, shown.preview);
    auto told = p.events_of<domain::chat_event::ThreadUpdated>();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].thread.state, ThreadState::idle);
    EXPECT_EQ(told[0].thread.preview, shown.preview);
  }
  EXPECT_EQ(p.db->thread("t1")->state, ThreadState::running);
}

TEST(AnswerCloses, AWaitingCloseIsTriedAgainAfterTheLastWaitForAsLongAsItTakes) {
  Pipeline p;
  p.db->add_thread("t1");
  // Refused at once and at the writer's first six tries (after 500, 1000, 2000 and three times 4000 ms).
  auto s = answer_with_refused_close(p, "t1", 7);
  for (std::int64_t wait : {500, 1000, 2000, 4000, 4000, 4000, 4000}) {
    EXPECT_EQ(p.db->message(s.agent_message.id)->delivery, Delivery::streaming);
    p.advance(wait);
  }
  EXPECT_EQ(p.db->message(s.agent_message.id)->delivery, Delivery::done);
  EXPECT_EQ(p.db->count("finish_stream"), 8);
}

TEST(AnswerCloses, ASendIntoAThreadWithAWaitingCloseWritesItFirstOrFailsCuttingNothing) {
  Pipeline p;
  p.db->add_thread("t1");
  auto first = answer_with_refused_close(p, "t1", 1000);
  const std::size_t runs = p.engine->requests().size();

  // The store still refuses: the send fails and nothing else happens.
  auto refused = p.send("t1", "다음 질문");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(p.engine->requests().size(), runs);
  EXPECT_EQ(p.db->thread_messages("t1").size(), 2u);

  // The store answers: the waiting close goes first, then the new turn, which ends as usual.
  p.db->fail_next("finish_stream", 0);
  auto second = Pipeline::sent(p.send("t1", "다음 질문"));
  EXPECT_EQ(p.db->message(first.agent_message.id)->delivery, Delivery::done);
  EXPECT_EQ(p.db->message(second.agent_message.id)->delivery, Delivery::done);
  EXPECT_EQ(p.db->thread("t1")->state, ThreadState::idle);
  EXPECT_FALSE(p.svc->closes()->waiting());
}

TEST(AnswerCloses, AStopOfAnAnswerWhoseCloseWaitsIsRecordedAsAStop) {
  Pipeline p;
  p.db->add_thread("t1");
  auto s = answer_with_refused_close(p, "t1", 1000);
  const std::string id = s.agent_message.id;
  p.bus->clear();

  EXPECT_TRUE(p.run(p.svc->cancel("t1")));
  const std::string stop(app::notice::kUserStop);
  // Live clients are told of the stop, and reads show it before it is stored.
  EXPECT_EQ(p.bus->types(), (std::vector<std::string>{"message_delta", "message_ended"}));
  EXPECT_FALSE(p.events_of<domain::chat_event::MessageEnded>().back().ok);
  EXPECT_EQ(read_messages(p, "t1")[1].text, "답\n\n" + stop);
  EXPECT_EQ(read_thread(p, "t1").preview, stop);

  p.db->fail_next("finish_stream", 0);
  p.advance(500);
  EXPECT_EQ(p.db->message(id)->text, "답\n\n" + stop);
  EXPECT_EQ(p.db->message(id)->delivery, Delivery::failed);
  EXPECT_EQ(p.db->endings[id], app::StreamEnd::stopped);
  EXPECT_EQ(p.db->thread("t1")->state, ThreadState::failed);
  EXPECT_EQ(p.db->thread("t1")->preview, stop);
}

TEST(AnswerCloses, AStopDuringAnOutageIsStoredAsAStopOnceTheStoreAnswers) {
  Pipeline p;
  p.db->add_thread("t1");
  auto gate = std::make_shared<Gate>();
  p.engine->push_script(hold_until(gate, {"부분 "}));
  auto s = Pipeline::sent(p.send("t1", "길게 해 줘"));
  p.db->fail_next("finish_stream", 1000);
  p.db->fail_next("set_turn", 1000);

  EXPECT_TRUE(p.run(p.svc->cancel("t1")));
  auto ended = p.events_of<domain::chat_event::MessageEnded>();
  ASSERT_FALSE(ended.empty());
  EXPECT_FALSE(ended.back().ok);
  EXPECT_EQ(p.db->message(s.agent_message.id)->delivery, Delivery::streaming);
  // A second stop finds the stop's close waiting: it stays a stop (never the restart notice).
  EXPECT_TRUE(p.run(p.svc->cancel("t1")));

  p.db->fail_next("finish_stream", 0);
  p.db->fail_next("set_turn", 0);
  p.advance(500);
  auto stored = p.db->message(s.agent_message.id);
  EXPECT_EQ(stored->text, "부분 \n\n" + std::string(app::notice::kUserStop));
  EXPECT_TRUE(stored->turn);
  EXPECT_EQ(p.db->endings[s.agent_message.id], app::StreamEnd::stopped);
  EXPECT_EQ(p.db->thread("t1")->state, ThreadState::failed);
  gate->fire();
}

TEST(AnswerCloses, ADrainWritesWaitingClosesWhileTheGraceLastsAndLeavesTheRestAsACrashWould) {
  for (const bool store_back : {true, false}) {
    Pipeline p;
    p.db->add_thread("t1");
    auto s = answer_with_refused_close(p, "t1", 1000);
    auto drained = std::make_shared<std::optional<std::size_t>>();
    boost::asio::co_spawn(
        p.ioc,
        [](std::shared_ptr<app::ChatService> svc,
           std::shared_ptr<std::optional<std::size_t>> out) -> boost::asio::awaitable<void> {
          *out = co_await svc->drain(3000);
        }(p.svc, drained),
        boost::asio::detached);
    p.settle();
    EXPECT_FALSE(*drained) << "the drain waits for the close";
    p.advance(1000);
    if (store_back) p.db->fail_next("finish_stream", 0);
    for (int i = 0; i < 30 && !*drained; ++i) p.advance(200);
    ASSERT_TRUE(*drained);
    EXPECT_EQ(p.db->message(s.agent_message.id)->delivery, store_back ? Delivery::done : Delivery::streaming);
    EXPECT_EQ(p.db->thread("t1")->state, store_back ? ThreadState::idle : ThreadState::running);
  }
}

// A stop tries the waiting closes once at its start, whatever the grace: one the store takes again is written, and
// only what it still refuses is left for the next start.
TEST(AnswerCloses, ADrainWithNoGraceTriesTheWaitingClosesOnceAtOnce) {
  for (const bool store_back : {true, false}) {
    SCOPED_TRACE(store_back ? "the store is back" : "the store still refuses");
    Pipeline p;
    p.db->add_thread("t1");
    auto s = answer_with_refused_close(p, "t1", 1000);
    if (store_back) p.db->fail_next("finish_stream", 0);
    const int tries = p.db->count("finish_stream");
    EXPECT_EQ(p.run(p.svc->drain(0)), 0u);
    EXPECT_EQ(p.db->count("finish_stream"), tries + 1);
    EXPECT_EQ(p.db->message(s.agent_message.id)->delivery, store_back ? Delivery::done : Delivery::streaming);
    EXPECT_EQ(p.db->thread("t1")->state, store_back ? ThreadState::idle : ThreadState::running);
    EXPECT_EQ(p.svc->closes()->waiting(), !store_back);
  }
}

// The stop's WARN of closes left behind names only closes the store refused: one whose write is under way as the stop
// ends (the store has not answered yet) is no such close. The stop waits for a send being opened meanwhile, and the
// answer of t1 ends then, its close held in the store or refused by it.
TEST(AnswerCloses, TheStopWarnsOnlyOfClosesTheStoreRefused) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the store refused the close" : "the close is being written");
    LogCapture logs;
    Pipeline p;
    p.db->add_thread("t1");
    p.db->add_thread("t2");
    auto answer = std::make_shared<Gate>();
    p.engine->push_script(hold_until(answer));
    Pipeline::sent(p.send("t1", "오래 걸리는 일"));
    auto opening = std::make_shared<Gate>();
    auto writing = std::make_shared<Gate>();
    {
      std::lock_guard lk(p.db->mu);
      p.db->pause_next["open_turn"] = [opening]() -> boost::asio::awaitable<void> { co_await opening->wait(); };
      if (!refused)
        p.db->pause_next["close_with_thread"] = [writing]() -> boost::asio::awaitable<void> {
          co_await writing->wait();
        };
    }
    auto late = p.start(p.svc->send(Pipeline::send_request("t2", "늦게")));
    p.settle();
    auto drained = p.start(p.svc->drain(0));
    p.settle();
    ASSERT_FALSE(*drained) << "the stop waits for the send being opened";
    if (refused) {
      p.db->fail_next("close_with_thread");
      p.db->fail_next("finish_stream", 1000);
    }
    answer->fire();
    p.settle();
    p.db->fail_next("open_turn");
    opening->fire();
    p.settle();
    p.advance(200);
    ASSERT_TRUE(*drained);
    EXPECT_EQ(count_lines(logs, {"저장소가 받지 않은 답 닫기를 두고 내려간다"}), refused ? 1u : 0u);
    writing->fire();
    p.settle();
  }
}

// The writer waits 4000 ms after its third refused try. A store whose reads failed and answer again (it came back)
// takes the close at the next look; a store that reads but refuses writes (a full disk) is left to the back-off.
TEST(AnswerCloses, TheWriterStopsWaitingWhenAStoreThatWasAwayAnswersAgain) {
  struct Case {
    const char* name;
    bool reads_failed;
    bool written_early;
  };
  const Case cases[] = {{"away, then back", true, true}, {"reads answer, writes refused", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    p.db->add_thread("t1");
    auto s = answer_with_refused_close(p, "t1", 1000);
    if (c.reads_failed) p.db->fail_next("get", 1000);
    // Through the tries after 500, 1000 and 2000 ms, a look every 250 ms.
    for (int look = 0; look < 14; ++look) p.advance(250);
    ASSERT_EQ(p.db->count("finish_stream"), 4);
    p.db->fail_next("finish_stream", 0);
    p.db->fail_next("get", 0);
    p.advance(250);
    EXPECT_EQ(p.db->message(s.agent_message.id)->delivery, c.written_early ? Delivery::done : Delivery::streaming);
    p.advance(3750);
    EXPECT_EQ(p.db->message(s.agent_message.id)->delivery, Delivery::done);
    EXPECT_EQ(p.db->count("finish_stream"), 5);
  }
}

// A close the store takes while another waits out the writer's back-off: the store is back, the other goes too.
TEST(AnswerCloses, AWaitingCloseIsWrittenSoonAfterAnotherCloseIsTaken) {
  Pipeline p;
  p.db->add_thread("t1");
  p.db->add_thread("t2");
  auto first = answer_with_refused_close(p, "t1", 1000);
  for (std::int64_t step : {500, 1000, 2000}) p.advance(step);
  p.db->fail_next("finish_stream", 0);
  auto second = Pipeline::sent(p.send("t2", "질문"));
  EXPECT_EQ(p.db->message(second.agent_message.id)->delivery, Delivery::done);
  EXPECT_EQ(p.db->message(first.agent_message.id)->delivery, Delivery::streaming);
  p.advance(250);
  EXPECT_EQ(p.db->message(first.agent_message.id)->delivery, Delivery::done);
  EXPECT_EQ(p.db->thread("t1")->state, ThreadState::idle);
}

// Under the hook that holds refused closes the writer neither tries a close again nor looks at the store, however
// long the store has been back and whatever other thread's close it takes: only the stop's drain or a later send
// of the same thread writes it.
TEST(AnswerCloses, AHeldCloseIsWrittenOnlyByTheStopOrItsOwnThread) {
  struct Case {
    const char* writer;
    std::function<void(Pipeline&)> write;
  };
  const Case cases[] = {
      {"the stop's drain", [](Pipeline& p) { (void)p.run(p.svc->drain(0)); }},
      {"a send into its thread", [](Pipeline& p) { (void)p.send("t1", "다음 질문"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.writer);
    PipelineOptions held_closes;
    held_closes.hold_closes = true;
    Pipeline p(held_closes);
    p.db->add_thread("t1");
    p.db->add_thread("t2");
    auto held = answer_with_refused_close(p, "t1", 1);
    ASSERT_EQ(p.db->count("finish_stream"), 1);
    const int reads = p.db->count("get");
    // Far past every wait of the default schedule: no try and no look at the store.
    for (int minute = 0; minute < 10; ++minute) p.advance(60'000);
    EXPECT_EQ(p.db->count("finish_stream"), 1);
    EXPECT_EQ(p.db->count("get"), reads);
    // Nor after the store took another thread's close.
    auto other = Pipeline::sent(p.send("t2", "질문"));
    EXPECT_EQ(p.db->message(other.agent_message.id)->delivery, Delivery::done);
    for (int minute = 0; minute < 10; ++minute) p.advance(60'000);
    EXPECT_EQ(p.db->message(held.agent_message.id)->delivery, Delivery::streaming);
    EXPECT_EQ(read_messages(p, "t1")[1].delivery, Delivery::done);  // reads show it ended all the same
    c.write(p);
    EXPECT_EQ(p.db->message(held.agent_message.id)->delivery, Delivery::done);
    EXPECT_EQ(p.db->message(held.agent_message.id)->text, "답");
  }
}

// Pieces are stored without waiting for durability, and a store that crashed may have lost some it had taken. The
// close stores the answer as live clients saw it, whole, however it ended.
TEST(AnswerCloses, TheCloseStoresTheAnswerAsItStreamedWhateverPiecesTheStoreLost) {
  struct Case {
    const char* name;
    bool stopped;
    std::string stored;
  };
  const Case cases[] = {
      {"ended", false, "앞 가운데 끝"},
      {"stopped", true, "앞 가운데 끝\n\n" + std::string(app::notice::kUserStop)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    p.db->add_thread("t1");
    auto gate = std::make_shared<Gate>();
    p.engine->push_script(hold_until(gate, {"앞 ", "가운데 ", "끝"}));
    auto s = Pipeline::sent(p.send("t1", "길게"));
    const std::string id = s.agent_message.id;
    {
      // The piece in the middle is gone from the store.
      std::lock_guard lk(p.db->mu);
      for (auto& m : p.db->messages)
        if (m.id == id) m.text = "앞 끝";
    }
    if (c.stopped) {
      EXPECT_TRUE(p.run(p.svc->cancel("t1")));
    }
    gate->fire();
    p.settle();
    EXPECT_EQ(p.db->message(id)->text, c.stored);
    EXPECT_EQ(p.db->message(id)->delivery, c.stopped ? Delivery::failed : Delivery::done);
  }
}

// The closes keep a thread's newest turn only while an older answer of it can still close: not for every thread
// that ever ran, nor for a deleted one.
TEST(AnswerCloses, TheNewestTurnOfAThreadIsKeptOnlyWhileAnOlderCloseCanStillCome) {
  Pipeline p;
  const auto& closes = p.svc->closes();
  for (const char* id : {"t1", "t2", "t3"}) {
    p.db->add_thread(id);
    Pipeline::sent(p.send(id, "질문"));
  }
  EXPECT_EQ(closes->guarded_threads(), 0u);

  // A newer message cuts a running answer: the thread's newest turn guards it until that turn ends.
  auto gate = std::make_shared<Gate>();
  p.engine->push_script(hold_until(gate, {"부분 "}));
  auto older = Pipeline::sent(p.send("t1", "긴 일"));
  auto second_gate = std::make_shared<Gate>();
  p.engine->push_script(hold_until(second_gate, {"새 답"}));
  auto newer = Pipeline::sent(p.send("t1", "다른 일"));
  EXPECT_EQ(p.db->message(older.agent_message.id)->delivery, Delivery::failed);
  EXPECT_EQ(closes->guarded_threads(), 1u);
  gate->fire();
  second_gate->fire();
  p.settle();
  EXPECT_EQ(p.db->message(newer.agent_message.id)->delivery, Delivery::done);
  EXPECT_EQ(closes->guarded_threads(), 0u);

  // A thread cleared (no turn closes after it) and then deleted.
  auto cleared = p.send("t2", "/clear");
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(closes->guarded_threads(), 1u);
  auto removed = p.run(p.svc->delete_thread("t2"));
  ASSERT_TRUE(removed && *removed);
  EXPECT_EQ(closes->guarded_threads(), 0u);
}

}  // namespace
}  // namespace tavrel::testing
