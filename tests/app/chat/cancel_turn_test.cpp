#include "app/chat/cancel_turn.hpp"

#include <gtest/gtest.h>

#include "app/chat/pipeline_fixture.hpp"
#include "app/chat/turn_runner.hpp"
#include "support/core/uuid.hpp"

namespace tavrel::testing {
namespace {

using domain::ChatEvent;

std::shared_ptr<Gate> hold_next(Pipeline& p, std::vector<std::string> pieces = {"부분 "}) {
  auto gate = std::make_shared<Gate>();
  p.engine->push_script(hold_until(gate, std::move(pieces)));
  return gate;
}

domain::Message add_message(MemoryDb& db, const std::string& thread_id, domain::Author author, std::string text,
                            std::int64_t at, domain::Delivery delivery = domain::Delivery::done) {
  domain::Message m;
  m.id = new_id();
  m.thread_id = thread_id;
  m.author = author;
  m.text = std::move(text);
  m.delivery = delivery;
  m.created_at_ms = at;
  std::lock_guard lk(db.mu);
  db.messages.push_back(m);
  return m;
}

void queue_item(MemoryDb& db, const std::string& thread_id) {
  domain::Queued q;
  q.id = new_id();
  q.thread_id = thread_id;
  q.text = "기다림";
  std::lock_guard lk(db.mu);
  db.queued[q.id] = q;
}

// ---- cancellation ----

TEST(Cancel, StopClosesTheRunningAnswerAndSendsWhatWaited) {
  Pipeline p;
  p.db->add_thread("t1");
  auto gate = hold_next(p);
  auto s = Pipeline::sent(p.send("t1", "길게 해 줘"));
  domain::Queued q;
  q.id = new_id();
  q.thread_id = "t1";
  q.text = "그다음";
  p.db->queued[q.id] = q;
  p.clock->advance(1500);

  EXPECT_TRUE(p.run(p.svc->cancel("t1")));

  auto agent = p.db->message(s.agent_message.id);
  EXPECT_EQ(agent->text, "부분 \n\n🛑 사용자가 중단했습니다.");
  EXPECT_EQ(agent->delivery, domain::Delivery::failed);
  ASSERT_TRUE(agent->turn);
  EXPECT_EQ(agent->turn->elapsed_ms, 1500);
  EXPECT_FALSE(agent->turn->usage);
  auto ended = p.events_of<domain::chat_event::MessageEnded>();
  auto it = std::find_if(ended.begin(), ended.end(), [&](auto& e) { return e.message_id == s.agent_message.id; });
  ASSERT_NE(it, ended.end());
  EXPECT_FALSE(it->ok);
  EXPECT_EQ(p.engine->interrupts, (std::vector<std::string>{"t1"}));
  // The queued message went out after the close.
  auto reqs = p.engine->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[1].prompt.ends_with("그다음"));
  EXPECT_TRUE(p.db->queue_of("t1").empty());
  gate->fire();
}

TEST(Cancel, StopWithoutARunningTurnClosesWhatADeadProcessLeft) {
  Pipeline p;
  p.db->add_thread("dead", domain::ThreadState::running);
  auto left = add_message(*p.db, "dead", domain::Author::agent, "반쯤", 1, domain::Delivery::streaming);
  p.db->add_thread("idle");
  EXPECT_TRUE(p.run(p.svc->cancel("dead")));
  EXPECT_EQ(p.db->message(left.id)->text, "반쯤\n\n" + std::string(app::notice::kRestart));
  EXPECT_FALSE(p.db->message(left.id)->turn);
  EXPECT_EQ(p.db->thread("dead")->state, domain::ThreadState::failed);
  EXPECT_FALSE(p.run(p.svc->cancel("idle")));
  EXPECT_FALSE(p.run(p.svc->cancel("dead")));  // already closed
}

TEST(Cancel, StopDuringATurnStartStopsThatTurn) {
  Pipeline p;
  p.db->add_thread("t1", domain::ThreadState::running);
  auto agent = app::turn_runner::agent_opening("t1", 0);
  p.db->messages.push_back(agent);
  // A turn start holds the thread's lock: its answer is stored but the turn is not in the table yet.
  auto lock = p.svc->thread_lock("t1");
  auto guard = std::make_shared<async::AsyncMutex::Guard>(p.run(lock->lock()));
  auto stopped = std::make_shared<std::optional<bool>>();
  boost::asio::co_spawn(
      p.ioc,
      [](std::shared_ptr<app::ChatService> s, std::shared_ptr<std::optional<bool>> out) -> boost::asio::awaitable<void> {
        *out = co_await s->cancel("t1");
      }(p.svc, stopped),
      boost::asio::detached);
  p.settle();
  EXPECT_FALSE(*stopped);  // waits for the start
  auto gate = hold_next(p);
  app::TurnRequest req;
  req.thread_id = "t1";
  p.svc->spawn_turn_tasks("t1", agent.id, "질문", app::TurnSourceRun{req});
  p.settle();
  guard->unlock();
  p.settle();
  ASSERT_TRUE(*stopped);
  EXPECT_TRUE(**stopped);
  EXPECT_EQ(p.db->message(agent.id)->text, "부분 \n\n" + std::string(app::notice::kUserStop));
  gate->fire();
}

TEST(Cancel, NewMessageCutsTheRunningTurnOnceItsOwnMessageIsStored) {
  Pipeline p;
  p.db->add_thread("t1");
  auto gate = hold_next(p);
  auto first = Pipeline::sent(p.send("t1", "첫 번째"));

  // A send the store refuses cuts nothing: the running answer goes on.
  p.db->fail_next("open_turn");
  EXPECT_FALSE(p.send("t1", "못 가는 말").has_value());
  EXPECT_TRUE(p.engine->interrupts.empty());
  EXPECT_TRUE(p.svc->is_running("t1"));
  EXPECT_EQ(p.db->message(first.agent_message.id)->delivery, domain::Delivery::streaming);

  p.bus->clear();
  auto second = Pipeline::sent(p.send("t1", "두 번째"));
  auto cut = p.db->message(first.agent_message.id);
  EXPECT_EQ(cut->text, "부분 \n\n" + std::string(app::notice::kNewerMessage));
  EXPECT_EQ(cut->delivery, domain::Delivery::failed);
  EXPECT_EQ(p.db->endings[first.agent_message.id], app::StreamEnd::stopped);
  EXPECT_EQ(p.db->message(second.agent_message.id)->delivery, domain::Delivery::done);
  // Live clients see the cut answer end before the new user message; the thread's state is the new turn's.
  auto types = p.bus->types();
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ((std::vector<std::string>(types.begin(), types.begin() + 3)),
            (std::vector<std::string>{"message_delta", "message_ended", "message_started"}));
  EXPECT_EQ(p.db->thread("t1")->state, domain::ThreadState::idle);
  gate->fire();
  p.settle();
  // The aborted turn's finish never ran: nothing more was written to the cut answer.
  EXPECT_EQ(p.db->message(first.agent_message.id)->text, cut->text);
}

TEST(Cancel, TurnLockIsSharedWhileHeldAndRenewedAfterwards) {
  Pipeline p;
  auto a = p.svc->thread_lock("t1");
  auto b = p.svc->thread_lock("t1");
  EXPECT_EQ(a, b);
  std::weak_ptr<async::AsyncMutex> old = a;
  a.reset();
  b.reset();
  auto c = p.svc->thread_lock("t2");  // prunes t1's unused entry
  EXPECT_TRUE(old.expired());
  EXPECT_NE(p.svc->thread_lock("t1"), nullptr);
}

TEST(Cancel, EndRunningTurnLeavesANewerTurnsEntry) {
  Pipeline p;
  p.db->add_thread("t1");
  auto gate1 = hold_next(p);
  auto gate2 = hold_next(p);
  Pipeline::sent(p.send("t1", "첫"));
  auto second = Pipeline::sent(p.send("t1", "둘"));
  p.svc->end_running_turn("t1", "other-id");
  EXPECT_TRUE(p.svc->is_running("t1"));
  gate1->fire();
  gate2->fire();
  p.settle();
  EXPECT_FALSE(p.svc->is_running("t1"));
  EXPECT_EQ(p.db->message(second.agent_message.id)->delivery, domain::Delivery::done);
}

// ---- the moment an answer ends ----

// Pauses the next close until the gate opens: the finish has claimed the answer's end and is writing it with the
// thread's new state.
std::shared_ptr<Gate> pause_next_close(MemoryDb& db) {
  auto gate = std::make_shared<Gate>();
  std::lock_guard lk(db.mu);
  db.pause_next["close_with_thread"] = [gate]() -> boost::asio::awaitable<void> { co_await gate->wait(); };
  return gate;
}

// Starts the coroutine on the pipeline's context; the flag turns true when it has ended.
std::shared_ptr<bool> start(Pipeline& p, boost::asio::awaitable<void> a) {
  auto done = std::make_shared<bool>(false);
  boost::asio::co_spawn(
      p.ioc,
      [](boost::asio::awaitable<void> a, std::shared_ptr<bool> done) -> boost::asio::awaitable<void> {
        co_await std::move(a);
        *done = true;
      }(std::move(a), done),
      boost::asio::detached);
  return done;
}

// Whatever reaches the thread between the end told to live clients and the end of the finish, the answer has
// ended well: live clients hear that one end and no piece after it, the store keeps the same end with the
// answer's statistics, and the newer message is answered after it.
TEST(AnswerEnd, WhatArrivesWhileTheCloseIsWrittenFindsTheTurnOver) {
  using Act = std::function<boost::asio::awaitable<void>(std::shared_ptr<app::ChatService>)>;
  struct Case {
    std::string name;
    Act act;
    bool newer_answer;  // a second answer follows
  };
  const std::vector<Case> cases = {
      {"stop",
       [](auto svc) -> boost::asio::awaitable<void> {
         auto out = co_await svc->stop_request("t1");
         EXPECT_FALSE(out.cancelled);
       },
       false},
      {"newer message",
       [](auto svc) -> boost::asio::awaitable<void> {
         auto out = co_await svc->send(Pipeline::send_request("t1", "다음 말", false));
         EXPECT_TRUE(out.has_value());
       },
       true},
      {"queued message",
       [](auto svc) -> boost::asio::awaitable<void> {
         auto out = co_await svc->send(Pipeline::send_request("t1", "다음 말", true));
         EXPECT_TRUE(out.has_value());
       },
       true},
      {"shutdown cut",
       [](auto svc) -> boost::asio::awaitable<void> { EXPECT_EQ(co_await svc->drain(0), 0u); },
       false},
  };
  const domain::Usage usage{10, 2, 5, 1234, 1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    p.db->add_thread("t1");
    p.engine->push_script([usage](app::TurnRequest&, domain::TurnSink& sink) -> boost::asio::awaitable<app::TurnOutcome> {
      sink.on_delta("답");
      sink.set_usage(usage);
      co_return app::TurnOutcome::answered();
    });
    auto gate = pause_next_close(*p.db);
    const std::string first = Pipeline::sent(p.send("t1", "질문")).agent_message.id;
    // The close is being written: not yet stored, nor told.
    ASSERT_EQ(p.db->message(first)->delivery, domain::Delivery::streaming);
    for (const auto& end : p.events_of<domain::chat_event::MessageEnded>()) ASSERT_NE(end.message_id, first);

    auto done = start(p, c.act(p.svc));
    p.settle();
    gate->fire();
    p.settle();
    ASSERT_TRUE(*done);

    // One end of the first answer on the stream, and no piece after it.
    const auto events = p.bus->events();
    std::size_t ends = 0;
    for (const auto& e : events) {
      if (auto* end = std::get_if<domain::chat_event::MessageEnded>(&e); end && end->message_id == first) {
        ++ends;
        EXPECT_TRUE(end->ok);
      }
      if (auto* d = std::get_if<domain::chat_event::MessageDelta>(&e); d && d->message_id == first) {
        EXPECT_EQ(ends, 0u) << "a piece after the end";
        EXPECT_EQ(d->delta, "답");
      }
    }
    EXPECT_EQ(ends, 1u);
    auto stored = p.db->message(first);
    EXPECT_EQ(stored->delivery, domain::Delivery::done);
    EXPECT_EQ(stored->text, "답");
    EXPECT_EQ(p.db->endings[first], app::StreamEnd::done);
    ASSERT_TRUE(stored->turn);
    EXPECT_EQ(stored->turn->usage, usage);

    auto agents = p.db->thread_messages("t1");
    std::erase_if(agents, [](auto& m) { return m.author != domain::Author::agent; });
    ASSERT_EQ(agents.size(), c.newer_answer ? 2u : 1u);
    for (const auto& m : agents) EXPECT_EQ(m.delivery, domain::Delivery::done);
    EXPECT_EQ(p.db->thread("t1")->state, domain::ThreadState::idle);
    EXPECT_FALSE(p.svc->is_running("t1"));
  }
}

// A piece the engine sends after its answer was cut (before it heard the interrupt) is neither told nor stored:
// the cut's end is the last thing live clients hear of the answer.
TEST(AnswerEnd, APieceAfterTheCutIsDropped) {
  Pipeline p;
  p.db->add_thread("t1");
  auto gate = std::make_shared<Gate>();
  p.engine->push_script([gate](app::TurnRequest&, domain::TurnSink& sink) -> boost::asio::awaitable<app::TurnOutcome> {
    sink.on_delta("부분 ");
    co_await gate->wait();
    sink.on_delta("늦은 조각");
    co_return app::TurnOutcome::answered();
  });
  const std::string first = Pipeline::sent(p.send("t1", "길게")).agent_message.id;
  Pipeline::sent(p.send("t1", "끊는 말"));
  gate->fire();
  p.settle();

  for (const auto& d : p.events_of<domain::chat_event::MessageDelta>()) {
    if (d.message_id != first) continue;
    EXPECT_EQ(d.delta.find("늦은 조각"), std::string::npos);
  }
  EXPECT_EQ(p.db->message(first)->text, "부분 \n\n" + std::string(app::notice::kNewerMessage));
}

// ---- restart recovery ----

TEST(Recovery, StreamingAnswersOfRunningThreadsAreClosedWithTheRestartNotice) {
  LogCapture logs;
  Pipeline p;
  p.db->add_thread("crashed", domain::ThreadState::running);
  auto m = add_message(*p.db, "crashed", domain::Author::agent, "하다 말았", 5, domain::Delivery::streaming);
  p.db->add_thread("fine");
  auto closed = p.run(p.svc->interrupted_threads());
  EXPECT_EQ(closed, (std::vector<std::string>{"crashed"}));
  EXPECT_EQ(p.db->message(m.id)->delivery, domain::Delivery::failed);
  EXPECT_EQ(p.db->thread("crashed")->preview, app::notice::kRestart);
  EXPECT_EQ(p.db->count("list_recent_limit:1000"), 1);
  auto deltas = p.events_of<domain::chat_event::MessageDelta>();
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas[0].delta, "\n\n" + std::string(app::notice::kRestart));
}

// A stop between storing a send's answer and marking its thread running left an answer streaming in a thread
// that is not running; the next start closes it as well, and leaves threads without such an answer alone.
TEST(Recovery, AnswersLeftStreamingInThreadsThatAreNotRunningAreClosedToo) {
  Pipeline p;
  p.db->add_thread("half", domain::ThreadState::idle, "보고서", 7);
  auto stuck = add_message(*p.db, "half", domain::Author::agent, "", 5, domain::Delivery::streaming);
  p.db->add_thread("quiet", domain::ThreadState::failed, "끝", 8);
  auto done = add_message(*p.db, "quiet", domain::Author::agent, "다 했", 6, domain::Delivery::done);
  EXPECT_EQ(p.run(p.svc->interrupted_threads()), (std::vector<std::string>{"half"}));
  EXPECT_EQ(p.db->message(stuck.id)->delivery, domain::Delivery::failed);
  EXPECT_EQ(p.db->thread("half")->state, domain::ThreadState::failed);
  EXPECT_EQ(p.db->thread("half")->preview, app::notice::kRestart);
  EXPECT_EQ(p.db->thread("quiet")->preview, "끝");
  EXPECT_EQ(p.db->message(done.id)->delivery, domain::Delivery::done);
}

// A thread left running whose newest answer ended: the store took the answer's close and not the thread's (it
// refused that write, or a crash came between the two). The start gives the thread the state that end gave it,
// over no cut: nothing is closed again, counted as cut or resumed. A message of the user's after that answer got no
// answer: that thread is closed with the restart notice as before; a notice of the hub's own after it changes nothing.
TEST(Recovery, AThreadLeftRunningWithItsNewestAnswerEndedTakesTheStateThatEndGaveIt) {
  const std::string stop(app::notice::kUserStop);
  const std::string restart(app::notice::kRestart);
  struct After {
    domain::Author author;
    const char* text;
  };
  struct Case {
    const char* name;
    domain::Delivery delivery;
    std::string text;
    std::optional<After> after;  // a message stored after the answer
    domain::ThreadState state;
    std::string preview;
  };
  const std::vector<Case> cases = {
      {"ended well", domain::Delivery::done, "답을 다 했어요.\n둘째 줄", std::nullopt, domain::ThreadState::idle,
       "답을 다 했어요. 둘째 줄"},
      {"ended well saying nothing", domain::Delivery::done, "", std::nullopt, domain::ThreadState::idle, "답변 완료"},
      {"stopped by the user", domain::Delivery::failed, "부분\n\n" + stop, std::nullopt, domain::ThreadState::failed,
       stop},
      {"a notice of the hub's after it", domain::Delivery::done, "끝났어요", After{domain::Author::system, "알림"},
       domain::ThreadState::idle, "끝났어요"},
      {"a message of the user's after it", domain::Delivery::done, "끝났어요", After{domain::Author::user, "/clear"},
       domain::ThreadState::failed, restart},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    p.db->add_thread("t1", domain::ThreadState::running, "질문", 3);
    add_message(*p.db, "t1", domain::Author::user, "질문", 3, domain::Delivery::done);
    auto answer = add_message(*p.db, "t1", domain::Author::agent, c.text, 4, c.delivery);
    if (c.after) add_message(*p.db, "t1", c.after->author, c.after->text, 5, domain::Delivery::done);
    const bool unanswered = c.after && c.after->author == domain::Author::user;
    EXPECT_EQ(p.run(p.svc->interrupted_threads()), unanswered ? std::vector<std::string>{"t1"}
                                                              : std::vector<std::string>{});
    EXPECT_EQ(p.db->thread("t1")->state, c.state);
    EXPECT_EQ(p.db->thread("t1")->preview, c.preview);
    EXPECT_EQ(p.db->message(answer.id)->text, c.text);
    EXPECT_EQ(p.db->message(answer.id)->delivery, c.delivery);
    EXPECT_TRUE(p.events_of<domain::chat_event::MessageDelta>().empty());
    EXPECT_EQ(p.events_of<domain::chat_event::ThreadUpdated>().size(), 1u);
  }
}

// An earlier run left an older answer streaming (its send was cut before its turn started) and a later turn of the
// thread ended. The start closes the stale answer with the restart notice and judges the thread by its newest
// answer: it takes the state that answer's end gave, and no cut is offered for resuming.
TEST(Recovery, AnOlderAnswerLeftStreamingLeavesTheThreadToItsNewestAnswer) {
  const std::string stop(app::notice::kUserStop);
  const std::string restart(app::notice::kRestart);
  struct Case {
    const char* name;
    domain::ThreadState stored_state;  // the thread as the last run left it
    domain::Delivery newest;
    std::string newest_text;
    domain::ThreadState state;
    std::string preview;
  };
  const std::vector<Case> cases = {
      {"the newest ended well", domain::ThreadState::idle, domain::Delivery::done, "다 했어요",
       domain::ThreadState::idle, "다 했어요"},
      {"the newest ended well, the thread left running", domain::ThreadState::running, domain::Delivery::done,
       "다 했어요", domain::ThreadState::idle, "다 했어요"},
      {"the newest was stopped", domain::ThreadState::failed, domain::Delivery::failed, "부분\n\n" + stop,
       domain::ThreadState::failed, stop},
      {"the newest streams too", domain::ThreadState::running, domain::Delivery::streaming, "반쯤",
       domain::ThreadState::failed, restart},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    const std::int64_t now = p.clock->now_ms();
    p.db->add_thread("t1", c.stored_state, "미리", now - 1000);
    add_message(*p.db, "t1", domain::Author::user, "처음", now - 3000, domain::Delivery::done);
    auto stale = add_message(*p.db, "t1", domain::Author::agent, "", now - 3000, domain::Delivery::streaming);
    add_message(*p.db, "t1", domain::Author::user, "다음", now - 2000, domain::Delivery::done);
    auto newest = add_message(*p.db, "t1", domain::Author::agent, c.newest_text, now - 2000, c.newest);
    EXPECT_EQ(p.run(p.svc->interrupted_threads()), (std::vector<std::string>{"t1"}));
    EXPECT_EQ(p.db->message(stale.id)->delivery, domain::Delivery::failed);
    EXPECT_EQ(p.db->message(stale.id)->text, restart);
    EXPECT_EQ(p.db->thread("t1")->state, c.state);
    EXPECT_EQ(p.db->thread("t1")->preview, c.preview);
    if (c.newest != domain::Delivery::streaming) {
      EXPECT_EQ(p.db->message(newest.id)->text, c.newest_text);
      EXPECT_TRUE(p.run(p.svc->cut_threads()).empty());
    }
  }
}

TEST(Recovery, CutThreadsAreThoseWhoseNewestAnswerTheHubCut) {
  Pipeline p;
  const std::int64_t now = p.clock->now_ms();
  struct Case {
    const char* thread;
    app::StreamEnd end;
    bool newer_answer;  // a later answer of the thread ended well
    std::int64_t age_ms;
    bool resumed;
  };
  const Case cases[] = {
      {"shutdown", app::StreamEnd::cut, false, 1000, true},
      {"stopped", app::StreamEnd::stopped, false, 1000, false},
      {"failed", app::StreamEnd::failed, false, 1000, false},
      {"ended", app::StreamEnd::done, false, 1000, false},
      {"answered-since", app::StreamEnd::cut, true, 1000, false},
      {"too-old", app::StreamEnd::cut, false, app::kAutoResumeMaxAgeMs + 1, false},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    // Previews say nothing: even the shutdown notice on a thread whose answer ended resumes nothing.
    p.db->add_thread(c.thread, domain::ThreadState::failed, std::string(app::notice::kShutdown), now - c.age_ms);
    auto answer = add_message(*p.db, c.thread, domain::Author::agent, "답", now - c.age_ms, domain::Delivery::failed);
    p.db->endings[answer.id] = c.end;
    if (c.newer_answer) {
      auto later = add_message(*p.db, c.thread, domain::Author::agent, "답", now, domain::Delivery::done);
      p.db->endings[later.id] = app::StreamEnd::done;
    }
    if (c.resumed) expected.push_back(c.thread);
  }
  EXPECT_EQ(p.run(p.svc->cut_threads()), expected);
}

TEST(Recovery, AnswersACrashLeftStreamingAreStoredAsCutAndOthersAreNot) {
  Pipeline p;
  // A crash left this one streaming; the other thread stayed running after its answer's close was written.
  const std::int64_t now = p.clock->now_ms();
  p.db->add_thread("crashed", domain::ThreadState::running);
  auto left = add_message(*p.db, "crashed", domain::Author::agent, "반쯤", now, domain::Delivery::streaming);
  p.db->add_thread("closed", domain::ThreadState::running);
  auto ended = add_message(*p.db, "closed", domain::Author::agent, "끝", now, domain::Delivery::done);
  p.db->endings[ended.id] = app::StreamEnd::done;
  // Only the crashed one is closed as cut; the other takes the state its answer's end gave it.
  EXPECT_EQ(p.run(p.svc->interrupted_threads()), (std::vector<std::string>{"crashed"}));
  EXPECT_EQ(p.db->thread("closed")->state, domain::ThreadState::idle);
  EXPECT_EQ(p.db->thread("closed")->preview, "끝");
  EXPECT_EQ(p.db->endings[left.id], app::StreamEnd::cut);
  EXPECT_EQ(p.db->endings[ended.id], app::StreamEnd::done);
  EXPECT_EQ(p.run(p.svc->cut_threads()), (std::vector<std::string>{"crashed"}));
}

TEST(Recovery, AutoResumeSkipRules) {
  constexpr std::int64_t kNow = 1'700'000'000'000;
  const std::string marked = std::string(app::notice::kAutoResumePrompt);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::int64_t>> user_messages;  // text, age in ms
    std::int64_t thread_age;
    bool queued;
    bool resumed;
  };
  const Case cases[] = {
      {"exactly six hours", {{"질문", 21'600'000}}, 0, false, true},
      {"one ms older", {{"질문", 21'600'001}}, 0, false, false},
      {"no user message: thread time", {}, 21'600'001, false, false},
      {"no user message, fresh thread", {}, 10, false, true},
      {"queue waiting", {{"질문", 10}}, 0, true, false},
      {"one marker after an ordinary one", {{"질문", 20}, {marked, 10}}, 0, false, true},
      {"two markers in a row", {{marked, 20}, {marked, 10}}, 0, false, false},
      {"single marked message", {{marked, 10}}, 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    PipelineOptions opt;
    opt.start_ms = kNow;
    Pipeline p(opt);
    p.db->add_thread("t", domain::ThreadState::failed, std::string(app::notice::kShutdown), kNow - c.thread_age);
    for (auto& [text, age] : c.user_messages) {
      add_message(*p.db, "t", domain::Author::user, text, kNow - age);
      add_message(*p.db, "t", domain::Author::agent, "답", kNow - age);
    }
    if (c.queued) queue_item(*p.db, "t");
    auto n = p.run(p.svc->auto_resume({"t"}, app::kAutoResumeMaxAgeMs));
    EXPECT_EQ(n, c.resumed ? 1u : 0u);
    EXPECT_EQ(p.engine->requests().size(), c.resumed ? 1u : 0u);
    const bool two_markers = std::string(c.name) == "two markers in a row";
    EXPECT_EQ(count_lines(logs, {"자동 이어 보내기가 두 번 연속 끊겼다 — 건너뛴다"}), two_markers ? 1u : 0u);
  }
}

// A start whose store refuses the close of what a crash left streaming (a full disk): the close waits as any other,
// reads show it closed, a log line says so, and it is written once the store takes it.
TEST(Recovery, ACloseTheStoreRefusesAtStartWaitsAndIsWrittenOnceItAnswers) {
  LogCapture logs;
  Pipeline p;
  p.db->add_thread("crashed", domain::ThreadState::running);
  auto m = add_message(*p.db, "crashed", domain::Author::agent, "하다 말았", 5, domain::Delivery::streaming);
  p.db->fail_next("finish_stream", 1000);
  EXPECT_EQ(p.run(p.svc->interrupted_threads()), (std::vector<std::string>{"crashed"}));
  EXPECT_EQ(count_lines(logs, {"지난 실행에서 끊긴 답을 아직 닫지 못했다"}), 1u);
  EXPECT_EQ(p.db->message(m.id)->delivery, domain::Delivery::streaming);
  const std::string closed_text = "하다 말았\n\n" + std::string(app::notice::kRestart);
  auto shown = p.run(p.svc->messages("crashed", std::nullopt, 50));
  ASSERT_TRUE(shown && shown->size() == 1u);
  EXPECT_EQ((*shown)[0].delivery, domain::Delivery::failed);
  EXPECT_EQ((*shown)[0].text, closed_text);
  auto thread = p.run(p.svc->thread("crashed"));
  ASSERT_TRUE(thread && *thread);
  EXPECT_EQ((*thread)->state, domain::ThreadState::failed);

  p.db->fail_next("finish_stream", 0);
  p.advance(500);
  EXPECT_EQ(p.db->message(m.id)->delivery, domain::Delivery::failed);
  EXPECT_EQ(p.db->message(m.id)->text, closed_text);
  EXPECT_EQ(p.db->endings[m.id], app::StreamEnd::cut);
  EXPECT_EQ(p.db->thread("crashed")->state, domain::ThreadState::failed);
  EXPECT_EQ(p.db->thread("crashed")->preview, app::notice::kRestart);
  EXPECT_FALSE(p.svc->closes()->waiting());
}

// A start handles every cut it finds, whether it resumes it, skips it or was asked not to resume: no later start
// offers it again, while a cut made after it (a later crash) is offered. A resume the store refused is offered
// again.
TEST(Recovery, ACutHandledByAStartIsNotOfferedAgain) {
  struct Case {
    const char* name;
    bool resume;
    bool queued;
    bool send_refused;
  };
  const Case cases[] = {
      {"left: auto-resume off", false, false, false},
      {"skipped: a queue waits", true, true, false},
      {"resumed", true, false, false},
      {"resume refused by the store", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    const std::int64_t now = p.clock->now_ms();
    p.db->add_thread("first", domain::ThreadState::failed, std::string(app::notice::kRestart), now - 1000);
    add_message(*p.db, "first", domain::Author::user, "질문", now - 1000);
    auto cut = add_message(*p.db, "first", domain::Author::agent, "반", now - 1000, domain::Delivery::failed);
    p.db->endings[cut.id] = app::StreamEnd::cut;
    if (c.queued) queue_item(*p.db, "first");
    auto found = p.run(p.svc->cut_threads());
    ASSERT_EQ(found, (std::vector<std::string>{"first"}));
    if (c.send_refused) p.db->fail_next("open_turn");
    if (c.resume) {
      EXPECT_EQ(p.run(p.svc->auto_resume(found, app::kAutoResumeMaxAgeMs)), c.queued || c.send_refused ? 0u : 1u);
    } else {
      p.run_void(p.svc->leave_cuts(found));
    }
    EXPECT_EQ(p.db->endings[cut.id], app::StreamEnd::cut);
    EXPECT_EQ(p.db->message(cut.id)->delivery, domain::Delivery::failed);

    // A later crash cuts an answer in another thread.
    p.advance(1000);
    p.db->add_thread("second", domain::ThreadState::failed, std::string(app::notice::kRestart), now + 1000);
    add_message(*p.db, "second", domain::Author::user, "질문", now + 1000);
    auto later = add_message(*p.db, "second", domain::Author::agent, "반", now + 1000, domain::Delivery::failed);
    p.db->endings[later.id] = app::StreamEnd::cut;
    EXPECT_EQ(p.run(p.svc->cut_threads()),
              c.send_refused ? (std::vector<std::string>{"first", "second"}) : (std::vector<std::string>{"second"}));
  }
}

TEST(Recovery, AutoResumeQueuesBehindARunningTurn) {
  Pipeline p;
  p.db->add_thread("t");
  auto gate = hold_next(p);
  Pipeline::sent(p.send("t", "일하는 중"));
  EXPECT_EQ(p.run(p.svc->auto_resume({"t"}, app::kAutoResumeMaxAgeMs)), 0u);  // a running turn is skipped
  gate->fire();
}

// ---- shutdown drain ----

TEST(Drain, GraceZeroCutsEveryRunningTurn) {
  LogCapture logs;
  Pipeline p;
  p.db->add_thread("a");
  p.db->add_thread("b");
  auto ga = hold_next(p);
  auto gb = hold_next(p);
  auto sa = Pipeline::sent(p.send("a", "하나"));
  auto sb = Pipeline::sent(p.send("b", "둘"));
  EXPECT_EQ(p.run(p.svc->drain(0)), 2u);
  EXPECT_TRUE(p.svc->is_shutting_down());
  for (auto* s : {&sa, &sb}) {
    auto m = p.db->message(s->agent_message.id);
    EXPECT_EQ(m->delivery, domain::Delivery::failed);
    EXPECT_TRUE(m->text.ends_with(app::notice::kShutdown));
    EXPECT_EQ(p.db->thread(s->thread.id)->preview, app::notice::kShutdown);
  }
  EXPECT_TRUE(p.svc->running_threads().empty());
  ga->fire();
  gb->fire();
}

// Runs the drain while moving the clock in poll steps; returns the cut count and when it returned.
std::pair<std::size_t, std::int64_t> drain_with_clock(Pipeline& p, std::uint64_t grace) {
  auto result = std::make_shared<std::optional<std::size_t>>();
  const std::int64_t start = p.clock->now_ms();
  boost::asio::co_spawn(
      p.ioc,
      [](std::shared_ptr<app::ChatService> svc, std::uint64_t g,
         std::shared_ptr<std::optional<std::size_t>> out) -> boost::asio::awaitable<void> {
        *out = co_await svc->drain(g);
      }(p.svc, grace, result),
      boost::asio::detached);
  p.settle();
  for (int i = 0; i < 1000 && !*result; ++i) p.advance(200);
  EXPECT_TRUE(*result);
  return {result->value_or(0), p.clock->now_ms() - start};
}

// An idle thread with queued messages cuts a long grace to 10 s more, but never lengthens a shorter one.
TEST(Drain, IdleThreadWithQueuedMessagesCapsTheGrace) {
  struct Case {
    std::uint64_t grace_ms;
    std::int64_t took_at_least;
    std::int64_t took_at_most;
    std::size_t cap_lines;
  };
  for (const Case c : {Case{60'000, 10'000, 10'200, 1}, Case{5'000, 5'000, 5'200, 0}}) {
    LogCapture logs;
    Pipeline p;
    p.db->add_thread("long");
    p.db->add_thread("waiting");
    auto gate = hold_next(p);
    Pipeline::sent(p.send("long", "긴 일"));
    domain::Queued q;
    q.id = new_id();
    q.thread_id = "waiting";
    q.text = "나도";
    p.db->queued[q.id] = q;
    auto [cut, took] = drain_with_clock(p, c.grace_ms);
    EXPECT_EQ(cut, 1u) << c.grace_ms;
    EXPECT_GE(took, c.took_at_least) << c.grace_ms;
    EXPECT_LE(took, c.took_at_most) << c.grace_ms;
    EXPECT_EQ(count_lines(logs, {"쉬는 갈래에 줄 선 말이 있다"}), c.cap_lines) << c.grace_ms;
    if (c.cap_lines > 0) {
      EXPECT_EQ(count_lines(logs, {"쉬는 갈래에 줄 선 말이 있다", "waiting_ms=10000"}), 1u);
    }
    gate->fire();
  }
}

// A send that opens a thread just as the stop begins (held at the thread's store write, the stop meanwhile finding
// nothing running): the stop waits for it and cuts its answer with the shutdown notice, as any other. It never
// leaves the thread it stored running with no answer.
TEST(Drain, ASendOpeningAThreadAsTheStopBeginsIsCutWithTheOthers) {
  Pipeline p;
  auto engine_gate = hold_next(p);
  auto create_gate = std::make_shared<Gate>();
  {
    std::lock_guard lk(p.db->mu);
    p.db->pause_next["open_turn"] = [create_gate]() -> boost::asio::awaitable<void> { co_await create_gate->wait(); };
  }
  auto sent = p.start(p.svc->send(Pipeline::send_request(std::nullopt, "새 갈래")));
  p.settle();
  ASSERT_FALSE(*sent) << "held at the thread's store write";
  auto drained = p.start(p.svc->drain(0));
  p.settle();
  create_gate->fire();
  p.settle();
  for (int i = 0; i < 100 && !*drained; ++i) p.advance(200);
  ASSERT_TRUE(*drained);
  ASSERT_TRUE(*sent);
  const app::Sent& s = Pipeline::sent(**sent);
  EXPECT_EQ(**drained, 1u);
  const auto answer = p.db->message(s.agent_message.id);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->text.ends_with(app::notice::kShutdown)) << answer->text;
  EXPECT_EQ(p.db->thread(s.thread.id)->state, domain::ThreadState::failed);
  EXPECT_EQ(p.db->thread(s.thread.id)->preview, app::notice::kShutdown);
  {
    std::lock_guard lk(p.db->mu);
    for (const auto& [id, thread] : p.db->threads) EXPECT_NE(thread.state, domain::ThreadState::running) << id;
  }
  engine_gate->fire();
}

TEST(Drain, WaitsForEngineBackgroundWorkWithinTheGrace) {
  Pipeline p;
  p.engine->background = 1;
  auto result = std::make_shared<std::optional<std::size_t>>();
  boost::asio::co_spawn(
      p.ioc,
      [](std::shared_ptr<app::ChatService> svc,
         std::shared_ptr<std::optional<std::size_t>> out) -> boost::asio::awaitable<void> {
        *out = co_await svc->drain(60'000);
      }(p.svc, result),
      boost::asio::detached);
  p.settle();
  p.advance(1000);
  EXPECT_FALSE(*result);
  p.engine->background = 0;
  p.advance(200);
  ASSERT_TRUE(*result);
  EXPECT_EQ(**result, 0u);
}

// ---- engine-opened turns ----

TEST(EngineOpenedTurn, TheListenerAttachesARecorderAndFinishesTheTurn) {
  PipelineOptions opt;
  opt.engine_opens_turns = true;
  Pipeline p(opt);
  p.db->add_thread("t1");
  auto gate = hold_next(p);
  auto running = Pipeline::sent(p.send("t1", "일 시켜 둠"));
  p.svc->spawn_engine_turn_listener();
  p.settle();

  auto [sink_tx, sink_rx] = app::Mpsc<std::shared_ptr<domain::TurnSink>>::make(p.ioc.get_executor());
  auto [result_tx, result_rx] = app::Mpsc<app::TurnOutcome>::make(p.ioc.get_executor());
  p.engine->open_turn(opened_turn("t1", std::move(sink_tx), std::move(result_rx)));
  p.settle();

  // The running turn was cut first.
  EXPECT_EQ(p.db->message(running.agent_message.id)->delivery, domain::Delivery::failed);
  auto sink = sink_rx.try_recv();
  ASSERT_TRUE(sink);
  (*sink)->on_delta("백그라운드 결과");
  result_tx.send(app::TurnOutcome::answered());
  p.settle();

  auto msgs = p.db->thread_messages("t1");
  ASSERT_FALSE(msgs.empty());
  const auto& opened = msgs.back();
  EXPECT_EQ(opened.author, domain::Author::agent);
  EXPECT_EQ(opened.text, "백그라운드 결과");
  EXPECT_EQ(opened.delivery, domain::Delivery::done);
  EXPECT_EQ(p.db->thread("t1")->state, domain::ThreadState::idle);
  gate->fire();
}

TEST(EngineOpenedTurn, AResultChannelClosedWithoutAValueFailsTheTurn) {
  PipelineOptions opt;
  opt.engine_opens_turns = true;
  Pipeline p(opt);
  p.db->add_thread("t1");
  p.svc->spawn_engine_turn_listener();
  auto [sink_tx, sink_rx] = app::Mpsc<std::shared_ptr<domain::TurnSink>>::make(p.ioc.get_executor());
  auto [result_tx, result_rx] = app::Mpsc<app::TurnOutcome>::make(p.ioc.get_executor());
  p.engine->open_turn(opened_turn("t1", std::move(sink_tx), std::move(result_rx)));
  p.engine->open_turn(app::OpenedTurn{"gone", nullptr, nullptr});  // a deleted thread: dropped silently
  p.settle();
  result_tx.reset();
  p.settle();
  EXPECT_EQ(p.db->thread("t1")->preview, app::notice::kNoResult);
  EXPECT_EQ(p.db->thread_messages("gone").size(), 0u);
}

}  // namespace
}  // namespace tavrel::testing
