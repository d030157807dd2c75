#include "app/chat/send_request.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "app/chat/pipeline_fixture.hpp"
#include "support/core/uuid.hpp"

namespace tavrel::testing {
namespace {

using app::SendRefusalKind;

// What a refused send must leave as it found it.
struct Stored {
  std::size_t threads = 0;
  std::size_t messages = 0;
  std::size_t queued = 0;
  std::size_t ledger = 0;
  bool operator==(const Stored&) const = default;
};

Stored stored(MemoryDb& db) {
  std::lock_guard lk(db.mu);
  return {db.threads.size(), db.messages.size(), db.queued.size(), db.ledger.size()};
}

app::SendRequest request(std::optional<std::string> thread_id, std::string text) {
  app::SendRequest req;
  req.thread_id = std::move(thread_id);
  req.text = std::move(text);
  return req;
}

app::SendRequest with_client(app::SendRequest req, std::string client_id) {
  req.client_id = std::move(client_id);
  return req;
}

app::SendAnswer send_message(Pipeline& p, app::SendRequest req) { return p.run(p.svc->send_message(std::move(req))); }

// Each refusal names its kind, carries the error kind the API answers with and the text the user reads, and
// stores nothing: no thread, no message, no queued item, no client id taken.
TEST(SendMessage, EachRefusalKindWithItsErrorAndNothingStored) {
  struct Case {
    std::string name;
    std::function<void(Pipeline&)> setup;  // after thread t1 and attachment a1 exist
    app::SendRequest req;
    SendRefusalKind kind;
    ErrorKind error;
    std::string text;
  };
  auto with = [](app::SendRequest req, auto change) {
    change(req);
    return req;
  };
  auto nothing = [](Pipeline&) {};
  // A turn held open in t1 with 50 items waiting behind it.
  std::shared_ptr<Gate> gate;
  auto full_queue = [&gate](Pipeline& p) {
    gate = std::make_shared<Gate>();
    p.engine->push_script(hold_until(gate));
    ASSERT_TRUE(p.send("t1", "오래 걸리는 일"));
    for (int i = 0; i < 50; ++i) {
      domain::Queued q;
      q.id = new_id();
      q.thread_id = "t1";
      q.text = "x";
      p.db->queued[q.id] = q;
    }
  };
  std::string hangul_129;
  for (int i = 0; i < 129; ++i) hangul_129 += "가";

  const std::vector<Case> cases = {
      {"blank text, no attachment", nothing, request("t1", " \n\t "), SendRefusalKind::empty_message,
       ErrorKind::invalid, std::string(app::kEmptyMessage)},
      {"21 attachments", nothing,
       with(request("t1", "x"), [](auto& r) { r.attachments.assign(21, "a1"); }),
       SendRefusalKind::too_many_attachments, ErrorKind::invalid, "첨부는 20개까지 넣을 수 있어요"},
      {"client id of 129 characters", nothing,
       with(request("t1", "x"), [&](auto& r) { r.client_id = hangul_129; }), SendRefusalKind::client_id_too_long,
       ErrorKind::invalid, std::string(app::kClientIdTooLong)},
      // The length is checked before a blank id counts as none.
      {"blank client id of 129 characters", nothing,
       with(request("t1", "x"), [](auto& r) { r.client_id = std::string(129, ' '); }),
       SendRefusalKind::client_id_too_long, ErrorKind::invalid, std::string(app::kClientIdTooLong)},
      {"an attachment without a record", nothing,
       with(request(std::nullopt, "x"), [](auto& r) { r.attachments = {"a1", "없는-것"}; }),
       SendRefusalKind::unknown_attachment, ErrorKind::invalid, "없는 첨부입니다: 없는-것"},
      {"attachment records unreadable", [](Pipeline& p) { p.db->fail_next("get_many"); },
       with(request("t1", "x"), [](auto& r) { r.attachments = {"a1"}; }), SendRefusalKind::failed,
       ErrorKind::internal, "db down"},
      {"no such thread", nothing, with(request("nope", "x"), [](auto& r) { r.client_id = "c-1"; }),
       SendRefusalKind::thread_missing, ErrorKind::not_found, std::string(app::kThreadGone)},
      {"full queue", full_queue,
       with(request("t1", "51번째"), [](auto& r) {
         r.queue = true;
         r.client_id = "c-2";
       }),
       SendRefusalKind::queue_full, ErrorKind::too_many, "줄이 꽉 찼습니다(50개)"},
      {"the store refuses the turn", [](Pipeline& p) { p.db->fail_next("open_turn"); },
       with(request("t1", "x"), [](auto& r) { r.client_id = "c-3"; }), SendRefusalKind::failed, ErrorKind::internal,
       std::string(app::kSendFailed)},
      // The new thread goes with its first turn: no thread is left without its message.
      {"the store refuses a new thread's turn", [](Pipeline& p) { p.db->fail_next("open_turn"); },
       with(request(std::nullopt, "x"), [](auto& r) { r.client_id = "c-4"; }), SendRefusalKind::failed,
       ErrorKind::internal, std::string(app::kSendFailed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Pipeline p;
    p.db->add_thread("t1");
    p.db->attachments["a1"] = {"t1", domain::Attachment{"a1", "x.png", "a1-x.png", "image/png", 3}};
    c.setup(p);
    const Stored before = stored(*p.db);
    const std::size_t runs = p.engine->requests().size();

    auto answer = send_message(p, c.req);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, c.kind);
    EXPECT_EQ(answer.error().error.kind, c.error);
    EXPECT_EQ(answer.error().error.text, c.text);
    EXPECT_EQ(stored(*p.db), before);
    EXPECT_EQ(p.engine->requests().size(), runs);
    // Only a failure of the send itself is logged, with its own text.
    EXPECT_EQ(count_lines(logs, {"보내기 실패", "db down"}), c.text == app::kSendFailed ? 1u : 0u);
    if (gate) gate->fire();
    gate.reset();
  }
}

// The outcome names the thread the message went to, whichever way it went: a duplicate carries its earlier
// thread as it reads now, and none once that thread is gone.
TEST(SendMessage, TheOutcomeNamesItsThread) {
  Pipeline p;
  p.db->add_thread("t1");
  auto gate = std::make_shared<Gate>();
  p.engine->push_script(hold_until(gate));

  auto sent = send_message(p, with_client(request("t1", "처음"), "c-1"));
  ASSERT_TRUE(sent);
  ASSERT_NE(app::thread_of(*sent), nullptr);
  EXPECT_EQ(app::thread_of(*sent)->id, "t1");

  auto queued = send_message(p, [] {
    auto r = request("t1", "다음");
    r.queue = true;
    return r;
  }());
  ASSERT_TRUE(queued);
  ASSERT_TRUE(std::holds_alternative<app::Enqueued>(*queued));
  EXPECT_EQ(app::thread_of(*queued)->id, "t1");

  auto again = send_message(p, with_client(request("t1", "처음"), "c-1"));
  ASSERT_TRUE(again);
  ASSERT_TRUE(std::holds_alternative<app::Duplicate>(*again));
  ASSERT_NE(app::thread_of(*again), nullptr);
  EXPECT_EQ(app::thread_of(*again)->id, "t1");

  ASSERT_TRUE(p.run(p.svc->delete_thread("t1")));
  auto orphan = send_message(p, with_client(request("t1", "처음"), "c-1"));
  ASSERT_TRUE(orphan);
  ASSERT_TRUE(std::holds_alternative<app::Duplicate>(*orphan));
  EXPECT_EQ(std::get<app::Duplicate>(*orphan).earlier.thread_id, "t1");
  EXPECT_EQ(app::thread_of(*orphan), nullptr);
  gate->fire();
}

// A send_message whose caller the test cuts off (as a closed connection cancels its handler).
struct CutCaller {
  boost::asio::cancellation_signal signal;
  bool ended = false;
  void start(Pipeline& p, const app::SendRequest& req) {
    boost::asio::co_spawn(p.ioc, p.svc->send_message(req),
                          boost::asio::bind_cancellation_slot(
                              signal.slot(), [this](std::exception_ptr, app::SendAnswer) { ended = true; }));
  }
  void cut() { signal.emit(boost::asio::cancellation_type::terminal); }
};

// The caller of a send goes away while the send waits at one of its steps, held there by the test. Until the send
// has begun the write that stores what it begins with, that cancels it whole: nothing is stored or run, and the
// retry under the same client id sends it once. From that write on the send is the hub's: its answer ends done, and
// the retry is the duplicate with the ids stored.
TEST(SendMessage, ACallerThatGoesAwayCancelsTheSendOnlyBeforeItBeginsToStore) {
  struct Case {
    std::string name;
    bool new_thread;
    std::string held_at;  // a store call, or "lock" (the thread's turn lock) or "hold" (the closes' hold)
    bool hubs;            // the send has begun to store there: the hub finishes it
  };
  const std::vector<Case> cases = {
      {"new thread, at the ledger's claim", true, "claim_client_send", false},
      {"new thread, at the closes' hold", true, "hold", false},
      {"new thread, at the write that stores it", true, "open_turn", true},
      {"new thread, at the request's read after that write", true, "session_key", true},
      {"thread, at the ledger's claim", false, "claim_client_send", false},
      {"thread, at the thread's read", false, "get", false},
      {"thread, at the turn lock", false, "lock", false},
      {"thread, at the closes' hold", false, "hold", false},
      {"thread, at the write that stores it", false, "open_turn", true},
      {"thread, at the request's read after that write", false, "session_key", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    p.db->add_thread("t1");
    const std::optional<std::string> target = c.new_thread ? std::nullopt : std::optional<std::string>("t1");
    const app::SendRequest req = with_client(request(target, "끊겨도 한 번만"), "c-1");

    auto reached = std::make_shared<bool>(false);
    auto release = std::make_shared<Gate>();
    std::shared_ptr<std::optional<async::AsyncMutex::Guard>> held;
    const auto turn_lock = p.svc->thread_lock("t1");  // kept while held: a lock nobody holds is dropped
    if (c.held_at == "lock") {
      held = p.start(turn_lock->lock());
    } else if (c.held_at == "hold") {
      held = p.start(p.svc->closes()->hold());
    } else {
      std::lock_guard lk(p.db->mu);
      p.db->pause_next[c.held_at] = [reached, release]() -> boost::asio::awaitable<void> {
        *reached = true;
        co_await release->wait();
      };
    }
    p.settle();

    CutCaller caller;
    caller.start(p, req);
    p.settle();
    ASSERT_FALSE(caller.ended) << "the send did not wait there";
    if (!held) {
      ASSERT_TRUE(*reached) << "the send did not reach its step";
    }
    caller.cut();
    p.settle();
    EXPECT_TRUE(caller.ended);
    release->fire();
    if (held) held->reset();
    p.settle();

    auto users = [&] {
      std::vector<domain::Message> out;
      std::lock_guard lk(p.db->mu);
      for (const auto& m : p.db->messages)
        if (m.author == domain::Author::user) out.push_back(m);
      return out;
    };
    auto answers_done = [&] {
      std::lock_guard lk(p.db->mu);
      return std::all_of(p.db->messages.begin(), p.db->messages.end(),
                         [](auto& m) { return m.delivery == domain::Delivery::done; });
    };
    EXPECT_EQ(users().size(), c.hubs ? 1u : 0u);
    EXPECT_EQ(p.db->threads.size(), c.new_thread && c.hubs ? 2u : 1u);
    EXPECT_EQ(p.engine->requests().size(), c.hubs ? 1u : 0u);
    EXPECT_TRUE(answers_done());
    EXPECT_TRUE(p.svc->running_threads().empty());

    auto retry = send_message(p, req);
    ASSERT_TRUE(retry) << retry.error().error.text;
    p.settle();
    ASSERT_EQ(users().size(), 1u);
    EXPECT_EQ(p.db->threads.size(), c.new_thread ? 2u : 1u);
    EXPECT_EQ(p.engine->requests().size(), 1u);
    EXPECT_TRUE(answers_done());
    if (c.hubs) {
      auto* dup = std::get_if<app::Duplicate>(&*retry);
      ASSERT_NE(dup, nullptr) << "the retry was sent again";
      EXPECT_EQ(dup->earlier.user_message_id, users().front().id);
      EXPECT_EQ(dup->earlier.thread_id, users().front().thread_id);
    } else {
      EXPECT_TRUE(std::holds_alternative<app::Sent>(*retry));
    }
    std::lock_guard lk(p.db->mu);
    for (const auto& [id, thread] : p.db->threads) EXPECT_NE(thread.state, domain::ThreadState::running) << id;
  }
}

// A send the hub has taken over fails after its caller has gone (the store refuses the write it was in): nobody hears
// the 500, so the failure goes to the log; nothing is stored, and the retry under the same client id sends it once.
// A send called off before it stored anything logs no failure.
TEST(SendMessage, AFailureNoCallerHearsIsLogged) {
  struct Case {
    std::string name;
    std::string held_at;
    bool refused;  // the store refuses the call it is held at, once let go
  };
  const std::vector<Case> cases = {
      {"refused in the write that stores it", "open_turn", true},
      {"called off at the ledger's claim", "claim_client_send", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Pipeline p;
    p.db->add_thread("t1");
    const app::SendRequest req = with_client(request("t1", "아무도 못 듣는 실패"), "c-1");
    auto release = std::make_shared<Gate>();
    {
      std::lock_guard lk(p.db->mu);
      p.db->pause_next[c.held_at] = [release]() -> boost::asio::awaitable<void> { co_await release->wait(); };
    }
    if (c.refused) p.db->fail_next(c.held_at);
    CutCaller caller;
    caller.start(p, req);
    p.settle();
    ASSERT_FALSE(caller.ended);
    caller.cut();
    p.settle();
    ASSERT_TRUE(caller.ended);
    release->fire();
    p.settle();
    EXPECT_EQ(logs.count("보낸 쪽이 떠난 뒤 보내기가 실패했다"), c.refused ? 1u : 0u);
    {
      std::lock_guard lk(p.db->mu);
      EXPECT_TRUE(p.db->messages.empty());
    }
    auto retry = send_message(p, req);
    ASSERT_TRUE(retry) << retry.error().error.text;
    EXPECT_TRUE(std::holds_alternative<app::Sent>(*retry));
    p.settle();
  }
}

// A send whose task ends without an answer: one that throws is the internal failure it is, told with the failure
// text and logged as a failure of the send; one whose task is aborted as its loop stops is told as the stop. Either
// way nothing is stored, and the next send goes through.
TEST(SendMessage, ASendTaskEndedWithoutAnAnswerIsToldByHowItEnded) {
  struct Case {
    std::string name;
    bool throws;             // the task throws at the thread's read; else it is aborted while held there
    std::string logged;      // what the send's failure is logged as
    std::string not_logged;  // what it must not be told as
  };
  const std::vector<Case> cases = {
      {"the send throws", true, "보내기 작업이 예외로 끝났다", "서버가 내려가는 중이라 말을 받지 못했다"},
      {"the loop stops", false, "서버가 내려가는 중이라 말을 받지 못했다", "보내기 작업이 예외로 끝났다"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Pipeline p;
    p.db->add_thread("t1");
    auto release = std::make_shared<Gate>();
    {
      std::lock_guard lk(p.db->mu);
      if (c.throws) {
        p.db->pause_next["get"] = []() -> boost::asio::awaitable<void> {
          throw std::runtime_error("a fault in the send");
          co_return;
        };
      } else {
        p.db->pause_next["get"] = [release]() -> boost::asio::awaitable<void> { co_await release->wait(); };
      }
    }
    auto answer = p.start(p.svc->send_message(request("t1", "끝내 못 보낼 말")));
    p.settle();
    if (!c.throws) {
      ASSERT_FALSE(answer->has_value());
      async::loop_tasks(p.ioc).abort_all();
      p.settle();
    }
    ASSERT_TRUE(answer->has_value());
    ASSERT_FALSE(**answer);
    const app::SendRefusal& refusal = (*answer)->error();
    EXPECT_EQ(refusal.kind, SendRefusalKind::failed);
    EXPECT_EQ(refusal.error.kind, ErrorKind::internal);
    EXPECT_EQ(refusal.error.text, app::kSendFailed);
    EXPECT_EQ(logs.count(c.logged), 1u);
    EXPECT_EQ(logs.count(c.not_logged), 0u);
    {
      std::lock_guard lk(p.db->mu);
      EXPECT_TRUE(p.db->messages.empty());
    }
    if (c.throws) {
      auto next = send_message(p, request("t1", "다시"));
      ASSERT_TRUE(next) << next.error().error.text;
      EXPECT_TRUE(std::holds_alternative<app::Sent>(*next));
      p.settle();
    }
  }
}

// A blank client id is no client id: the same blank id twice sends twice.
TEST(SendMessage, ABlankClientIdIsNone) {
  Pipeline p;
  p.db->add_thread("t1");
  for (int i = 0; i < 2; ++i) {
    auto r = send_message(p, with_client(request("t1", "또"), "  "));
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::holds_alternative<app::Sent>(*r));
    p.settle();
  }
  EXPECT_TRUE(p.db->ledger.empty());
  EXPECT_EQ(p.engine->requests().size(), 2u);
}

}  // namespace
}  // namespace tavrel::testing
