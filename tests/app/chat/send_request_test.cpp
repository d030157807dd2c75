#include "app/chat/send_request.hpp"

#include <gtest/gtest.h>

#include <functional>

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
