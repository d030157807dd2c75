#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "app/chat/service.hpp"
#include "app/chat/pipeline_fixture.hpp"
#include "support/core/uuid.hpp"

namespace tavrel::testing {
namespace {

using app::TurnOutcome;
using domain::ChatEvent;

domain::Queued queued_item(const std::string& thread_id, const std::string& text) {
  domain::Queued q;
  q.id = new_id();
  q.thread_id = thread_id;
  q.text = text;
  return q;
}

void add_queued(MemoryDb& db, domain::Queued q) { db.queued[q.id] = std::move(q); }

// A turn held open in thread t1 until the returned gate fires.
std::shared_ptr<Gate> start_held_turn(Pipeline& p) {
  auto gate = std::make_shared<Gate>();
  p.engine->push_script(hold_until(gate));
  Pipeline::sent(p.send("t1", "오래 걸리는 일"));
  EXPECT_TRUE(p.svc->is_running("t1"));
  return gate;
}

TEST(SendQueue, QueueFlagBehindARunningTurnWaitsAndStartsNoWorker) {
  Pipeline p;
  p.db->add_thread("t1");
  auto gate = start_held_turn(p);
  auto r = p.send("t1", "다음 것", /*queue=*/true);
  ASSERT_TRUE(r);
  auto* q = std::get_if<app::Enqueued>(&*r);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->item.text, "다음 것");
  EXPECT_EQ(q->queue.size(), 1u);
  EXPECT_EQ(p.engine->requests().size(), 1u);
  EXPECT_EQ(p.events_of<domain::chat_event::QueueUpdated>().back().items.size(), 1u);

  // The running turn's finish resumes the queue: one more turn with the queued text.
  gate->fire();
  p.settle();
  auto reqs = p.engine->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[1].prompt.ends_with("다음 것"));
  EXPECT_TRUE(p.db->queue_of("t1").empty());
}

TEST(SendQueue, FiftyWaitingItemsRefuseTheNextWithQueueFull) {
  LogCapture logs;
  Pipeline p;
  p.db->add_thread("t1");
  auto gate = start_held_turn(p);
  for (int i = 0; i < 49; ++i) add_queued(*p.db, queued_item("t1", "x"));
  auto fiftieth = p.send("t1", "50번째", true);
  ASSERT_TRUE(fiftieth);
  EXPECT_EQ(std::get<app::Enqueued>(*fiftieth).queue.size(), 50u);
  auto refused = p.send("t1", "51번째", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::too_many);
  EXPECT_EQ(refused.error().text, "줄이 꽉 찼습니다(50개)");
  EXPECT_EQ(p.db->queue_of("t1").size(), 50u);
  EXPECT_EQ(count_lines(logs, {"줄이 꽉 차 거절한다", "t1"}), 1u);
  gate->fire();
}

TEST(SendQueue, QueueFlagIntoAnIdleThreadMergesTheWaitingItems) {
  LogCapture logs;
  Pipeline p;
  p.db->add_thread("t1");
  for (auto t : {"하나", "둘", "셋"}) add_queued(*p.db, queued_item("t1", t));
  auto r = p.send("t1", "넷", true);
  Pipeline::sent(r);
  auto reqs = p.engine->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].prompt.ends_with("하나\n\n둘\n\n셋\n\n넷")) << reqs[0].prompt;
  EXPECT_TRUE(p.db->queue_of("t1").empty());
  // The emptied queue is announced before the turn's own events.
  auto types = p.bus->types();
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "queue_updated");
}

TEST(SendQueue, FailedCombinedSendPutsTheItemsBackInOrder) {
  LogCapture logs;
  Pipeline p;
  p.db->add_thread("t1");
  std::vector<std::string> ids;
  for (auto t : {"하나", "둘", "셋"}) {
    auto q = queued_item("t1", t);
    ids.push_back(q.id);
    p.db->queued[q.id] = q;
  }
  p.db->fail_next("append");  // the user message cannot be stored
  auto r = p.send("t1", "넷", true);
  ASSERT_FALSE(r);
  auto back = p.db->queue_of("t1");
  ASSERT_EQ(back.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(back[i].id, ids[i]);
  EXPECT_EQ(count_lines(logs, {"꺼낸 말을 줄에 되돌린다", "count=3"}), 1u);
  EXPECT_EQ(p.events_of<domain::chat_event::QueueUpdated>().back().items.size(), 3u);
  // The queue is not empty, so a retry chain waits for its first attempt.
  EXPECT_EQ(p.clock->sleeps(), (std::vector<std::int64_t>{5000}));
}

// The store refuses the send and then the put-back: the taken messages wait in memory (an ERROR names the
// thread), nothing is lost, and the next sweep returns them to the store and sends them in order.
TEST(SendQueue, PutBackTheStoreRefusesKeepsTheItemsForTheNextSweep) {
  LogCapture logs;
  Pipeline p;
  p.db->add_thread("t1");
  for (auto t : {"하나", "둘"}) add_queued(*p.db, queued_item("t1", t));
  p.db->fail_next("append");
  p.db->fail_next("push", 2);  // the first item's put-back, and the retry chain's first try of it
  ASSERT_FALSE(p.send("t1", "셋", true));
  EXPECT_TRUE(p.db->queue_of("t1").empty());
  EXPECT_EQ(count_lines(logs, {"ERROR", "꺼낸 말을 줄에 되돌리지 못해", "thread_item=\"t1\"", "count=2"}), 1u);
  EXPECT_TRUE(p.engine->requests().empty());

  // The retry chain's first attempt: the store still refuses, the items stay held.
  p.advance(5000);
  EXPECT_TRUE(p.engine->requests().empty());
  auto swept = p.run(p.svc->threads_with_queue());
  ASSERT_TRUE(swept);
  EXPECT_EQ(*swept, (std::vector<std::string>{"t1"}));

  // The sweep after the store came back sends them, in their order.
  p.run_void(p.svc->resume_queue("t1"));
  auto reqs = p.engine->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].prompt.find("하나"), std::string::npos);
  EXPECT_LT(reqs[0].prompt.find("하나"), reqs[0].prompt.find("둘"));
  EXPECT_TRUE(p.db->queue_of("t1").empty());
  EXPECT_TRUE(p.run(p.svc->threads_with_queue())->empty());
}

// Two queued messages of t1, "하나" and "둘", taken for a send that fails, wait in memory: the store refused their
// put-back.
void hold_back_two(Pipeline& p) {
  p.db->add_thread("t1");
  for (auto t : {"하나", "둘"}) add_queued(*p.db, queued_item("t1", t));
  p.db->fail_next("append");  // the combined send fails
  p.db->fail_next("push");    // and so does the put-back: both wait in memory
  ASSERT_FALSE(p.send("t1", "셋", true));
  ASSERT_TRUE(p.db->queue_of("t1").empty());
}

// The two held back and then "넷" went out together, in that order, once each; nothing is left in the queue.
void expect_held_back_then_new_sent(Pipeline& p) {
  p.settle();
  // A retry chain the refusals started finds nothing left to send.
  if (p.clock->next_deadline() >= 0) p.advance(p.clock->next_deadline() - p.clock->now_ms());
  auto reqs = p.engine->requests();
  ASSERT_EQ(reqs.size(), 1u) << "the held-back messages did not go out, or not together";
  EXPECT_TRUE(reqs[0].prompt.ends_with("하나\n\n둘\n\n넷")) << reqs[0].prompt;
  EXPECT_TRUE(p.db->queue_of("t1").empty());
}

// Messages held back in memory (the store refused their put-back) and a new queued message to the same idle thread
// go out in the order the hub took them: while the held-back ones are not back in the store, because it still
// refuses them or because another caller is storing them right now, the new one waits behind them.
TEST(SendQueue, HeldBackMessagesAndANewOneGoOutInTheOrderTaken) {
  struct Case {
    std::string name;
    // Keeps the held-back messages out of the store while the new one comes; gives what lets them in again.
    std::function<std::function<void()>(Pipeline&)> keep_out;
  };
  const std::vector<Case> cases = {
      {"the store still refuses them",
       [](Pipeline& p) -> std::function<void()> {
         p.db->fail_next("push");  // the new send's try of the first held-back one
         return [] {};
       }},
      {"another caller is storing them",
       [](Pipeline& p) -> std::function<void()> {
         auto held = std::make_shared<Gate>();
         {
           std::lock_guard lk(p.db->mu);
           p.db->pause_next["push"] = [held]() -> boost::asio::awaitable<void> { co_await held->wait(); };
         }
         boost::asio::co_spawn(p.ioc, p.svc->resume_queue("t1"), boost::asio::detached);
         p.settle();
         return [held] { held->fire(); };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    ASSERT_NO_FATAL_FAILURE(hold_back_two(p));

    auto let_in = c.keep_out(p);
    auto fourth = p.send("t1", "넷", true);
    ASSERT_TRUE(fourth) << fourth.error().text;
    EXPECT_TRUE(std::holds_alternative<app::Enqueued>(*fourth)) << "sent ahead of the held-back messages";
    let_in();
    expect_held_back_then_new_sent(p);
  }
}

// The caller returning held-back messages is cut while the store takes one of them: the write goes through, the
// caller never hears of it, and the message is held back still. The next pass finds it stored (a second push of it
// is refused) and goes on with the rest: every message goes out once, in order, and the thread's queue moves on.
TEST(SendQueue, AHeldBackMessageStoredAsItsCallerWasCutGoesOutOnce) {
  Pipeline p;
  ASSERT_NO_FATAL_FAILURE(hold_back_two(p));

  auto stored = std::make_shared<Gate>();
  {
    std::lock_guard lk(p.db->mu);
    p.db->pause_next["pushed"] = [stored]() -> boost::asio::awaitable<void> { co_await stored->wait(); };
  }
  boost::asio::cancellation_signal cut;
  bool cut_ended = false;
  boost::asio::co_spawn(p.ioc, p.svc->resume_queue("t1"),
                        boost::asio::bind_cancellation_slot(cut.slot(), [&](std::exception_ptr) { cut_ended = true; }));
  p.settle();
  ASSERT_EQ(p.db->queue_of("t1").size(), 1u);  // the first one is in the store
  cut.emit(boost::asio::cancellation_type::terminal);
  p.settle();
  ASSERT_TRUE(cut_ended);

  ASSERT_TRUE(p.send("t1", "넷", true));
  expect_held_back_then_new_sent(p);
  EXPECT_TRUE(p.run(p.svc->threads_with_queue())->empty());
}

// Messages held back in memory whose thread is then deleted (through the hub, or by another hub on the same store)
// are dropped at the next pass: they are not tried again and again, and the sweep no longer visits the thread.
TEST(SendQueue, HeldBackMessagesOfADeletedThreadAreDropped) {
  for (const bool through_the_hub : {true, false}) {
    SCOPED_TRACE(through_the_hub ? "deleted through the hub" : "gone from the store");
    LogCapture logs;
    Pipeline p;
    ASSERT_NO_FATAL_FAILURE(hold_back_two(p));
    if (through_the_hub) {
      ASSERT_TRUE(p.run(p.svc->delete_thread("t1")));
    } else {
      std::lock_guard lk(p.db->mu);
      p.db->threads.erase("t1");
    }
    p.run_void(p.svc->resume_queue("t1"));
    const int pushes = p.db->count("push");
    EXPECT_TRUE(p.run(p.svc->threads_with_queue())->empty());
    for (int i = 0; i < 5; ++i) p.run_void(p.svc->resume_queue("t1"));
    p.advance(600'000);
    EXPECT_EQ(p.db->count("push"), pushes);
    EXPECT_TRUE(p.engine->requests().empty());
    EXPECT_EQ(count_lines(logs, {"갈래가 지워져 꺼낸 말을 버린다"}), through_the_hub ? 0u : 1u);
  }
}

TEST(SendQueue, RepeatedClientIdReturnsTheEarlierIds) {
  LogCapture logs;
  Pipeline p;
  p.db->add_thread("t1");
  auto first = p.send("t1", "한 번만", false, "c-1");
  const auto& s = Pipeline::sent(first);
  auto again = p.send("t1", "한 번만", false, "c-1");
  ASSERT_TRUE(again);
  auto* dup = std::get_if<app::Duplicate>(&*again);
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->earlier.thread_id, "t1");
  EXPECT_EQ(dup->earlier.user_message_id, s.user_message.id);
  EXPECT_EQ(dup->earlier.agent_message_id, s.agent_message.id);
  EXPECT_EQ(p.engine->requests().size(), 1u);
  EXPECT_EQ(count_lines(logs, {"이미 받은 말 — 다시 보내지 않는다", "c-1"}), 1u);
}

TEST(SendQueue, FailedSendForgetsTheClientIdSoItCanBeRetried) {
  Pipeline p;
  auto missing = p.send("nope", "안녕", false, "c-2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
  EXPECT_EQ(missing.error().text, "없는 갈래입니다: nope");
  p.db->add_thread("nope");
  Pipeline::sent(p.send("nope", "안녕", false, "c-2"));
}

// Two tries of one send at once, the first held before its claim reaches the ledger and the other's claim coming
// first: the message is sent once, by the try that began first, and the other answers as the duplicate. The first
// write of the ledger entry after the claims (with the turn's messages) is held too, so that a try that went ahead
// would still find no stored message.
TEST(SendQueue, TwoTriesAtOnceSendTheMessageOnceWhicheverClaimsFirst) {
  Pipeline p;
  p.db->add_thread("t1");
  auto first_claim = std::make_shared<Gate>();
  auto first_record = std::make_shared<Gate>();
  {
    std::lock_guard lk(p.db->mu);
    p.db->pause_next["claim_client_send"] = [first_claim]() -> boost::asio::awaitable<void> {
      co_await first_claim->wait();
    };
    p.db->pause_next["open_turn"] = [first_record]() -> boost::asio::awaitable<void> {
      co_await first_record->wait();
    };
  }
  auto start_try = [&p] { return p.start(p.svc->send(Pipeline::send_request("t1", "한 번만", false, "c-1"))); };
  auto first = start_try();
  p.settle();
  auto second = start_try();
  p.settle();
  first_claim->fire();
  p.settle();
  first_record->fire();
  p.settle();
  ASSERT_TRUE(first->has_value() && second->has_value());
  ASSERT_TRUE(**first) << (**first).error().text;
  ASSERT_TRUE(**second) << (**second).error().text;
  EXPECT_TRUE(std::holds_alternative<app::Sent>(***first));
  EXPECT_TRUE(std::holds_alternative<app::Duplicate>(***second));
  auto all = p.db->thread_messages("t1");
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](auto& m) { return m.author == domain::Author::user; }), 1);
  EXPECT_EQ(p.engine->requests().size(), 1u);
}

// What a client is answered with for one client id, against what the store holds under it.
struct ClientIdStored {
  std::size_t user_messages = 0;  // user messages with the text
  std::size_t queued = 0;         // queue items under the client id
};

ClientIdStored stored_under(MemoryDb& db, const std::string& text, const std::string& client_id) {
  ClientIdStored out;
  std::lock_guard lk(db.mu);
  for (const auto& m : db.messages)
    if (m.author == domain::Author::user && m.text == text) ++out.user_messages;
  for (const auto& [id, q] : db.queued)
    if (q.client_id == client_id) ++out.queued;
  return out;
}

// A duplicate answer names what is stored: the user message it names, or (a queued send) an item of its thread
// under the client id.
void expect_duplicate_names_what_is_stored(MemoryDb& db, const app::Duplicate& dup, const std::string& client_id) {
  ASSERT_TRUE(dup.earlier.thread_id);
  if (dup.earlier.user_message_id) {
    EXPECT_TRUE(db.message(*dup.earlier.user_message_id)) << "names a message that is not stored";
    EXPECT_TRUE(dup.earlier.agent_message_id);
    return;
  }
  auto queue = db.queue_of(*dup.earlier.thread_id);
  EXPECT_TRUE(std::any_of(queue.begin(), queue.end(), [&](auto& q) { return q.client_id == client_id; }))
      << "a duplicate of a queued send whose item is not in its thread's queue";
}

// A retry that comes while the first try of its send is under way here waits for that try's end and answers as it
// ended: with the first try's ids when it stored (or queued) the message; when it stored nothing, by sending the
// message itself. The first try is held at a store call while the retry comes, then fails (or not) at another.
TEST(SendQueue, ARetryOfASendUnderWayAnswersAsThatSendEnded) {
  struct Case {
    std::string name;
    std::string held_at;     // the store call the first try waits at while the retry comes
    std::string failing;     // the store call that fails once after that; empty: none
    bool queue;              // sent with the queue flag behind a running answer
  };
  const std::vector<Case> cases = {
      {"the first try stores the message", "open_turn", "", false},
      {"the turn's open fails", "claim_client_send", "open_turn", false},
      {"the ledger note fails", "claim_client_send", "record_client_send", false},
      {"the first try queues the message", "claim_client_send", "", true},
      {"the queue write fails", "claim_client_send", "push", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    p.db->add_thread("t1");
    std::shared_ptr<Gate> running;
    if (c.queue) running = start_held_turn(p);
    auto held = std::make_shared<Gate>();
    {
      std::lock_guard lk(p.db->mu);
      p.db->pause_next[c.held_at] = [held]() -> boost::asio::awaitable<void> { co_await held->wait(); };
    }
    auto start_try = [&] { return p.start(p.svc->send(Pipeline::send_request("t1", "한 번만", c.queue, "c-1"))); };
    auto first = start_try();
    p.settle();
    auto retry = start_try();
    p.settle();
    EXPECT_FALSE(retry->has_value()) << "the retry answered before the first try ended";
    if (!c.failing.empty()) p.db->fail_next(c.failing);
    held->fire();
    p.settle();
    ASSERT_TRUE(first->has_value() && retry->has_value());
    const bool first_stored = c.failing.empty();
    ASSERT_EQ(static_cast<bool>(**first), first_stored);
    ASSERT_TRUE(**retry) << (**retry).error().text;

    auto* dup = std::get_if<app::Duplicate>(&***retry);
    EXPECT_EQ(dup != nullptr, first_stored);
    if (dup) {
      expect_duplicate_names_what_is_stored(*p.db, *dup, "c-1");
      if (auto* s = std::get_if<app::Sent>(&***first)) {
        EXPECT_EQ(dup->earlier.user_message_id, s->user_message.id);
        EXPECT_EQ(dup->earlier.agent_message_id, s->agent_message.id);
      }
    }
    // The message is stored once, as a turn or as an item of the queue.
    const auto stored = stored_under(*p.db, "한 번만", "c-1");
    EXPECT_EQ(stored.user_messages, c.queue ? 0u : 1u);
    EXPECT_EQ(stored.queued, c.queue ? 1u : 0u);
    // A later retry is the duplicate of that one message.
    auto again = p.send("t1", "한 번만", c.queue, "c-1");
    ASSERT_TRUE(again);
    ASSERT_TRUE(std::holds_alternative<app::Duplicate>(*again));
    expect_duplicate_names_what_is_stored(*p.db, std::get<app::Duplicate>(*again), "c-1");
    if (running) running->fire();
    p.settle();
  }
}

// The first try is cut (its request gone) while a retry waits for it: the retry sends the message itself.
TEST(SendQueue, ARetryWaitingForACutTrySendsTheMessageItself) {
  Pipeline p;
  p.db->add_thread("t1");
  auto held = std::make_shared<Gate>();
  {
    std::lock_guard lk(p.db->mu);
    p.db->pause_next["claim_client_send"] = [held]() -> boost::asio::awaitable<void> { co_await held->wait(); };
  }
  boost::asio::cancellation_signal cut;
  bool first_ended = false;
  boost::asio::co_spawn(p.ioc, p.svc->send(Pipeline::send_request("t1", "한 번만", false, "c-1")),
                        boost::asio::bind_cancellation_slot(
                            cut.slot(), [&](std::exception_ptr, Result<app::SendOutcome>) { first_ended = true; }));
  p.settle();
  auto retry = p.start(p.svc->send(Pipeline::send_request("t1", "한 번만", false, "c-1")));
  p.settle();
  EXPECT_FALSE(retry->has_value());
  cut.emit(boost::asio::cancellation_type::terminal);
  p.settle();
  EXPECT_TRUE(first_ended);
  ASSERT_TRUE(retry->has_value());
  Pipeline::sent(**retry);
  EXPECT_EQ(stored_under(*p.db, "한 번만", "c-1").user_messages, 1u);
}

// A look-up of the earlier send that fails is the store's error, never a duplicate: the send answers 500, nothing
// is sent, and the retry once the store answers again finds what is there.
TEST(SendQueue, AFailedLookUpOfTheEarlierSendIsAnError) {
  struct Case {
    std::string name;
    domain::ClientSend entry;  // what the ledger holds for the client id
    std::string failing;       // the look-up that fails
  };
  const std::vector<Case> cases = {
      {"the queue of a send claimed and never recorded", {}, "list"},
      {"the thread of the recorded send", {"t1", "u-1", "a-1"}, "get"},
      {"the messages of the recorded send", {"t1", "u-1", "a-1"}, "page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Pipeline p;
    p.db->add_thread("t1");
    {
      std::lock_guard lk(p.db->mu);
      p.db->ledger["c-1"] = c.entry;
    }
    p.db->fail_next(c.failing);
    auto req = Pipeline::send_request("t1", "한 번만", false, "c-1");
    auto answer = p.run(p.svc->send_message(req));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, app::SendRefusalKind::failed);
    EXPECT_EQ(answer.error().error.kind, ErrorKind::internal);
    EXPECT_EQ(answer.error().error.text, app::kSendFailed);
    EXPECT_EQ(count_lines(logs, {"보내기 실패", "db down"}), 1u);
    EXPECT_TRUE(p.engine->requests().empty());
    EXPECT_EQ(stored_under(*p.db, "한 번만", "c-1").user_messages, 0u);

    // The store answers again: the message was never stored, so the retry sends it.
    Pipeline::sent(p.run(p.svc->send(req)));
    EXPECT_EQ(stored_under(*p.db, "한 번만", "c-1").user_messages, 1u);
  }
}

// A retry with the same client id reaches the message the first try stored, or is sent: whatever a stop of the
// hub or a failing store left in the ledger, the message is stored exactly once and a started turn answers as
// started.
TEST(SendQueue, ARetryWithTheSameClientIdIsSentUnlessItsMessageIsStored) {
  struct Case {
    std::string name;
    std::function<void(Pipeline&)> first_try;  // what the first try left behind
    bool first_sent;                           // the first try's message is stored
  };
  const std::vector<Case> cases = {
      {"claimed, then the hub stopped before anything was recorded",
       [](Pipeline& p) {
         std::lock_guard lk(p.db->mu);
         p.db->ledger["c-1"] = domain::ClientSend{};
       },
       false},
      {"recorded, then the hub stopped before the messages were stored",
       [](Pipeline& p) {
         std::lock_guard lk(p.db->mu);
         p.db->ledger["c-1"] = domain::ClientSend{"t1", new_id(), new_id()};
       },
       false},
      {"the send failed and forgetting the id failed too",
       [](Pipeline& p) {
         p.db->fail_next("open_turn");
         p.db->fail_next("forget_client_send");
         EXPECT_FALSE(p.send("t1", "한 번만", false, "c-1"));
       },
       false},
      {"the ledger refused the entry before the messages",
       [](Pipeline& p) {
         p.db->fail_next("record_client_send");
         EXPECT_FALSE(p.send("t1", "한 번만", false, "c-1"));
       },
       false},
      {"the send went through",
       [](Pipeline& p) { Pipeline::sent(p.send("t1", "한 번만", false, "c-1")); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    p.db->add_thread("t1");
    c.first_try(p);
    auto users = [&] {
      auto all = p.db->thread_messages("t1");
      return std::count_if(all.begin(), all.end(), [](auto& m) { return m.author == domain::Author::user; });
    };
    EXPECT_EQ(users(), c.first_sent ? 1 : 0);

    auto retry = p.send("t1", "한 번만", false, "c-1");
    ASSERT_TRUE(retry);
    EXPECT_EQ(std::holds_alternative<app::Duplicate>(*retry), c.first_sent);
    EXPECT_EQ(users(), 1);
    // Any later retry finds that one message.
    auto again = p.send("t1", "한 번만", false, "c-1");
    ASSERT_TRUE(again);
    auto* dup = std::get_if<app::Duplicate>(&*again);
    ASSERT_NE(dup, nullptr);
    ASSERT_TRUE(dup->earlier.user_message_id);
    EXPECT_EQ(p.db->message(*dup->earlier.user_message_id)->text, "한 번만");
    EXPECT_EQ(users(), 1);
    EXPECT_EQ(p.engine->requests().size(), 1u);
  }
}

// A queued send whose ledger record the store refuses has still been queued: it answers as queued, and its retry
// finds the item instead of queueing the message twice.
TEST(SendQueue, AQueuedSendWhoseRecordFailsAnswersAsQueued) {
  Pipeline p;
  p.db->add_thread("t1");
  auto gate = start_held_turn(p);
  p.db->fail_next("record_client_send");
  auto first = p.send("t1", "줄에 선다", true, "c-q");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_TRUE(std::holds_alternative<app::Enqueued>(*first));
  auto retry = p.send("t1", "줄에 선다", true, "c-q");
  ASSERT_TRUE(retry);
  EXPECT_TRUE(std::holds_alternative<app::Duplicate>(*retry));
  EXPECT_EQ(p.db->queue_of("t1").size(), 1u);
  gate->fire();
  p.settle();
}

TEST(SendQueue, WhileShuttingDownMessagesAreQueuedButClearIsNot) {
  LogCapture logs;
  Pipeline p;
  p.db->add_thread("t1");
  EXPECT_EQ(p.run(p.svc->drain(0)), 0u);
  auto q = p.send("t1", "나중에");
  ASSERT_TRUE(q);
  EXPECT_TRUE(std::holds_alternative<app::Enqueued>(*q));
  EXPECT_EQ(count_lines(logs, {"서버가 내려가는 중이라 줄에 세운다"}), 1u);
  // A new thread is created and announced, then the message waits in it.
  auto fresh = p.send(std::nullopt, "새 갈래에서");
  ASSERT_TRUE(fresh);
  auto* e = std::get_if<app::Enqueued>(&*fresh);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(p.db->queue_of(e->thread.id).size(), 1u);
  EXPECT_EQ(p.events_of<domain::chat_event::ThreadOpened>().size(), 1u);
  // Nothing runs in it: the next start finds no cut there (no restart notice over a message that waits to be
  // sent) and sends its queue.
  EXPECT_EQ(p.db->thread(e->thread.id)->state, domain::ThreadState::idle);
  EXPECT_TRUE(p.run(p.svc->interrupted_threads()).empty());
  EXPECT_EQ(p.db->thread(e->thread.id)->preview, "새 갈래에서");
  // The queue worker takes nothing while the service shuts down.
  p.advance(60'000);
  EXPECT_EQ(p.db->queue_of("t1").size(), 1u);
  Pipeline::sent(p.send("t1", "/clear"));
  EXPECT_TRUE(p.engine->requests().empty());
}

// While the hub stops, a send for a new thread stores the thread and its queue item in one write: a store that
// refuses any part of it leaves no thread without the message it was opened for.
TEST(SendQueue, WhileShuttingDownANewThreadIsStoredWithItsQueueItemOrNotAtAll) {
  for (const char* op : {"write_threads", "create", "push"}) {
    Pipeline p;
    EXPECT_EQ(p.run(p.svc->drain(0)), 0u);
    p.db->fail_next(op);
    auto fresh = p.send(std::nullopt, "새 갈래에서");
    std::lock_guard lk(p.db->mu);
    if (!fresh) {
      EXPECT_TRUE(p.db->threads.empty()) << op;
      EXPECT_TRUE(p.db->queued.empty()) << op;
      continue;
    }
    auto* e = std::get_if<app::Enqueued>(&*fresh);
    ASSERT_NE(e, nullptr) << op;
    ASSERT_EQ(p.db->threads.size(), 1u) << op;
    ASSERT_EQ(p.db->queued.size(), 1u) << op;
    EXPECT_EQ(p.db->queued.begin()->second.thread_id, e->thread.id) << op;
    EXPECT_EQ(p.db->queued.begin()->second.text, "새 갈래에서") << op;
  }
}

TEST(SendQueue, RetryWaitsGrowAndCap) {
  struct Case {
    std::uint32_t attempt;
    std::uint64_t scale;
    std::uint64_t wait;
  };
  const Case cases[] = {{0, 1000, 5000},  {1, 1000, 10000}, {2, 1000, 20000}, {3, 1000, 40000},
                        {4, 1000, 60000}, {9, 1000, 60000}, {0, 500, 2500},   {4, 500, 30000},
                        {3, 0, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(app::ChatService::queue_retry_delay_ms(c.attempt, c.scale), c.wait) << c.attempt << "/" << c.scale;
}

TEST(SendQueue, FailingQueueBacksOffAndLeavesOneNotice) {
  LogCapture logs;
  Pipeline p;
  p.db->add_thread("t1");
  add_queued(*p.db, queued_item("t1", "보내 줘"));
  p.db->fail_next("append", 1000);  // every queued send fails
  p.run_void(p.svc->resume_queue("t1"));
  for (int i = 0; i < 6; ++i) p.advance(p.clock->next_deadline() - p.clock->now_ms());
  EXPECT_EQ(p.clock->sleeps(), (std::vector<std::int64_t>{5000, 10000, 20000, 40000, 60000, 60000, 60000}));
  EXPECT_EQ(count_lines(logs, {"줄 선 말 보내기가 재시도 3회 모두 실패했다"}), 1u);
  EXPECT_EQ(p.db->queue_of("t1").size(), 1u);  // the message never left the queue for good

  // The notice could not be stored either (append fails): a later chain tries it again.
  EXPECT_EQ(count_lines(logs, {"실패 알림을 남기지 못했다"}), 1u);
}

TEST(SendQueue, StuckQueueNoticeIsLeftOncePerRunOfFailures) {
  LogCapture logs;
  Pipeline p;
  p.db->add_thread("t1");
  add_queued(*p.db, queued_item("t1", "보내 줘"));
  p.db->fail_next("touch", 1000);  // queued sends fail at marking the thread running
  p.run_void(p.svc->resume_queue("t1"));
  for (int i = 0; i < 5; ++i) p.advance(p.clock->next_deadline() - p.clock->now_ms());
  // A second chain of the same thread reaching its third failure leaves no second notice.
  p.run_void(p.svc->resume_queue("t1"));
  for (int i = 0; i < 8; ++i) p.advance(p.clock->next_deadline() - p.clock->now_ms());
  auto notices = 0;
  for (auto& m : p.db->thread_messages("t1"))
    if (m.author == domain::Author::system && m.text == app::notice::kStuckQueue) ++notices;
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(count_lines(logs, {"줄 선 말 보내기가 재시도 3회 모두 실패했다"}), 1u);
  auto ended = p.events_of<domain::chat_event::MessageEnded>();
  EXPECT_TRUE(std::any_of(ended.begin(), ended.end(), [](auto& e) { return !e.ok; }));
}

TEST(SendQueue, WorkerThatWakesDuringATurnEndsItsChain) {
  Pipeline p;
  p.db->add_thread("t1");
  add_queued(*p.db, queued_item("t1", "줄 선 말"));
  p.svc->spawn_queue_worker("t1", 0);
  p.settle();
  auto gate = start_held_turn(p);  // the direct send takes nothing from the queue
  p.advance(5000);
  EXPECT_EQ(p.clock->sleepers(), 0u);  // no further attempt was scheduled
  EXPECT_EQ(p.db->queue_of("t1").size(), 1u);
  gate->fire();
  p.settle();  // the finish resumes the queue
  EXPECT_TRUE(p.db->queue_of("t1").empty());
}

TEST(SendQueue, SweeperComesOnePeriodAfterItStarted) {
  Pipeline p;
  p.db->add_thread("t1");
  add_queued(*p.db, queued_item("t1", "쓸어 보낼 말"));
  p.svc->spawn_queue_sweeper(60'000);
  p.settle();
  p.advance(59'999);
  EXPECT_TRUE(p.engine->requests().empty());
  p.advance(1);
  EXPECT_EQ(p.engine->requests().size(), 1u);
  EXPECT_TRUE(p.db->queue_of("t1").empty());
}

TEST(SendQueue, SpawnsNothingOnceTheServiceIsGone) {
  Pipeline p;
  std::weak_ptr<app::ChatService> weak = p.svc;
  auto* raw = p.svc.get();
  p.svc->spawn_queue_sweeper(1000);
  p.settle();
  p.svc.reset();
  EXPECT_TRUE(weak.expired());
  (void)raw;
  p.advance(1000);  // the sweeper wakes, finds the service gone and ends
  EXPECT_EQ(p.clock->sleepers(), 0u);
}

}  // namespace
}  // namespace tavrel::testing
