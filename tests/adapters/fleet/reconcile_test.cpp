#include "adapters/fleet/reconcile.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapters/api/fleet/fleet_api_fixture.hpp"
#include "support/log_capture.hpp"
#include "domain/fleet/select.hpp"

namespace tavrel::adapters::fleet {
namespace {

namespace asio = boost::asio;
namespace df = domain::fleet;
using testing::FleetApi;

constexpr std::int64_t kNow = 1'700'000'000'000;

TEST(ReconcileWork, OnlyAttachedReachableUnheldNodesWithDueAttributes) {
  struct Case {
    const char* name;
    std::function<void(HubState&, df::LiveNode&)> setup;
    bool takes_part;
  };
  const std::vector<Case> cases = {
      {"fresh", [](HubState&, df::LiveNode&) {}, true},
      {"beat 29,999 ms ago", [](HubState&, df::LiveNode& n) { n.beat_ms = kNow - 29'999; }, true},
      {"beat 30,000 ms ago", [](HubState&, df::LiveNode& n) { n.beat_ms = kNow - 30'000; }, false},
      {"beat in the future", [](HubState&, df::LiveNode& n) { n.beat_ms = kNow + 5'000; }, true},
      {"unreachable", [](HubState&, df::LiveNode& n) { n.taints = {"busy", "unreachable"}; }, false},
      {"other taint", [](HubState&, df::LiveNode& n) { n.taints = {"busy"}; }, true},
      {"cordoned", [](HubState&, df::LiveNode& n) { n.held = {"cordon"}; }, false},
      {"no line", [](HubState& s, df::LiveNode&) { s.lines.clear(); }, false},
      {"no record", [](HubState& s, df::LiveNode&) { s.nodes.clear(); }, false},
      {"retry not due", [](HubState& s, df::LiveNode&) { s.reconcile_retry[{"pi", "vol"}] = {kNow + 1, 1}; }, false},
      {"retry due", [](HubState& s, df::LiveNode&) { s.reconcile_retry[{"pi", "vol"}] = {kNow, 1}; }, true},
  };
  for (const auto& c : cases) {
    HubState state;
    df::LiveNode node;
    node.node = "pi";
    node.beat_ms = kNow;
    node.attrs = {{"vol", json::Value(1.0)}, {"mode", json::Value("eco")}};
    state.nodes["pi"] = node;
    state.lines["pi"] = LineHandle{1, nullptr};
    state.fleet.desired["pi"] = {{"vol", json::Value(1)}, {"mode", json::Value("eco")}};
    c.setup(state, state.nodes.contains("pi") ? state.nodes.at("pi") : node);
    auto work = reconcile_work(state, kNow);
    if (c.takes_part) {
      EXPECT_EQ(work, (std::vector<ReconcileWork>{{"pi", "vol", json::Value(1)}})) << c.name;
    } else {
      EXPECT_TRUE(work.empty()) << c.name;
    }
  }
}

std::function<std::optional<std::string>(const json::Value&)> answers(std::string fields, int* calls = nullptr) {
  return [fields, calls](const json::Value& frame) -> std::optional<std::string> {
    if (calls) ++*calls;
    return R"({"m":"result","id":)" + json::write(frame.get("id")) + (fields.empty() ? "" : "," + fields) + "}";
  };
}

struct ReconcilePass : ::testing::Test {
  FleetApi api;
  Reconciler reconciler{api.hub, api.audit, api.clock, std::chrono::milliseconds(200)};
  void want(const std::string& node, json::Value value) {
    api.hub->lock_state()->fleet.desired[node] = {{"vol", std::move(value)}};
  }
  // One pass with every node's last beat just now.
  void pass() {
    for (auto& [name, node] : api.hub->lock_state()->nodes) node.beat_ms = api.clock->now_ms();
    api.run_task([this]() -> asio::awaitable<void> { co_await reconciler.pass(); });
  }
};

TEST_F(ReconcilePass, OutcomesAreAuditedAndOnlyAnOkAnswerApplies) {
  struct Case {
    const char* name;
    std::string result;  // the fields of the node's result frame
    bool ok;
  };
  const std::vector<Case> cases = {
      {"ok", R"("ok":true)", true},
      {"ok false", R"("ok":false)", false},
      {"no ok", R"("value":3)", false},
      {"ok as text", R"("ok":"true")", false},
  };
  for (const auto& c : cases) {
    FleetApi fresh;
    Reconciler r{fresh.hub, fresh.audit, fresh.clock, std::chrono::milliseconds(200)};
    int calls = 0;
    fresh.attach(R"({"node":"pi","os":"linux"})", answers(c.result, &calls));
    fresh.hub->lock_state()->fleet.desired["pi"] = {{"vol", json::Value(3)}};
    fresh.listen();
    fresh.run_task([&]() -> asio::awaitable<void> { co_await r.pass(); });
    EXPECT_EQ(calls, 1) << c.name;
    auto lines = fresh.audit_lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    const json::Value& line = lines[0];
    EXPECT_EQ(line.get("ok"), json::Value(c.ok)) << c.name;
    EXPECT_EQ(line.get("status"), json::Value("answer")) << c.name;
    EXPECT_TRUE(line.get("ms").is_number()) << c.name;
    EXPECT_EQ(line.get("who"), json::Value("reconcile"));
    EXPECT_EQ(line.get("verb"), json::Value("reconcile"));
    EXPECT_EQ(line.get("what"), df::audit_summary(json::Value::object({{"attr", "vol"}, {"value", 3}})));
    auto events = fresh.published();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].get("type"), json::Value("reconcile"));
    auto hs = fresh.hub->lock_state();
    EXPECT_EQ(hs->nodes.at("pi").attrs.contains("vol"), c.ok) << c.name;
    if (c.ok) {
      EXPECT_TRUE(hs->reconcile_retry.empty()) << c.name;
    } else {
      EXPECT_EQ(hs->reconcile_retry.at({"pi", "vol"}), (df::ReconcileRetry{FleetApi::kStart + 5'000, 1})) << c.name;
    }
  }
}

TEST_F(ReconcilePass, FailuresBackOffAndASuccessClearsThem) {
  int calls = 0;
  bool succeed = false;
  api.attach(R"({"node":"pi","os":"linux"})", [&](const json::Value& frame) -> std::optional<std::string> {
    ++calls;
    return R"({"m":"result","id":)" + json::write(frame.get("id")) + R"(,"ok":)" + (succeed ? "true" : "false") + "}";
  });
  want("pi", json::Value("loud"));
  // Tries at 0, then 5 s later, then 10 s after that.
  const std::vector<std::pair<std::int64_t, int>> steps = {
      {0, 1}, {4'999, 1}, {1, 2}, {9'999, 2}, {1, 3}, {19'999, 3}, {1, 4}};
  for (auto [advance, expected] : steps) {
    api.clock->advance(advance);
    pass();
    EXPECT_EQ(calls, expected) << "after " << advance;
  }
  EXPECT_EQ(api.hub->lock_state()->reconcile_retry.at({"pi", "vol"}).failures, 4u);
  succeed = true;
  api.clock->advance(40'000);
  pass();
  EXPECT_TRUE(api.hub->lock_state()->reconcile_retry.empty());
  EXPECT_EQ(api.hub->lock_state()->nodes.at("pi").attrs.at("vol"), json::Value("loud"));
  // Applied: no further call until the node reports something else.
  pass();
  EXPECT_EQ(calls, 5);
}

// The desired state changes while a pass waits for a node's answer: the failed try of the value no longer wanted
// leaves the new value no back-off, and the rest of the pass sends no value that is no longer wanted. The next
// pass sends the new values.
TEST_F(ReconcilePass, AValueNoLongerWantedIsNeitherSentNorBackedOff) {
  std::vector<json::Value> sent;
  api.attach(R"({"node":"pi","os":"linux"})", [&](const json::Value& frame) -> std::optional<std::string> {
    sent.push_back(frame.get("args"));
    // The change lands while the first try waits for its answer.
    if (sent.size() == 1) api.hub->lock_state()->fleet.desired["pi"] = {{"a", json::Value(2)}, {"b", json::Value(2)}};
    return R"({"m":"result","id":)" + json::write(frame.get("id")) + R"(,"ok":false})";
  });
  api.hub->lock_state()->fleet.desired["pi"] = {{"a", json::Value(1)}, {"b", json::Value(1)}};
  const auto sent_value = [](const char* attr, int value) {
    return json::Value::object({{"attr", attr}, {"value", value}});
  };
  pass();
  EXPECT_EQ(sent, (std::vector<json::Value>{sent_value("a", 1)}));
  EXPECT_TRUE(api.hub->lock_state()->reconcile_retry.empty());
  pass();
  EXPECT_EQ(sent, (std::vector<json::Value>{sent_value("a", 1), sent_value("a", 2), sent_value("b", 2)}));
  EXPECT_EQ(api.hub->lock_state()->reconcile_retry.at({"pi", "a"}), (df::ReconcileRetry{FleetApi::kStart + 5'000, 1}));
}

TEST_F(ReconcilePass, LostLinesAndLateAnswers) {
  testing::LogCapture logs;
  auto closed = api.attach(R"({"node":"gone","os":"linux"})");
  closed.queue->close();  // the frame cannot go out: no line
  api.attach(R"({"node":"mute","os":"linux"})");
  want("gone", json::Value(1));
  want("mute", json::Value(1));
  reconciler.call_limit = std::chrono::milliseconds(5);
  api.run_task([this]() -> asio::awaitable<void> { co_await reconciler.pass(); });
  auto lines = api.audit_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].get("node"), json::Value("gone"));
  EXPECT_EQ(lines[0].get("status"), json::Value("noline"));
  EXPECT_EQ(lines[0].get("ms"), json::Value(nullptr));
  EXPECT_EQ(lines[0].get("ok"), json::Value(false));
  EXPECT_EQ(lines[1].get("status"), json::Value("late"));
  auto warned = logs.matching("fleet: 맞추기 실패");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("mute"), std::string::npos);
  EXPECT_EQ(api.hub->lock_state()->reconcile_retry.size(), 2u);
}

TEST_F(ReconcilePass, TheLoopRunsOnASignalAndOnItsInterval) {
  int calls = 0;
  api.attach(R"({"node":"pi","os":"linux"})", answers(R"("ok":false)", &calls));
  want("pi", json::Value(1));
  const auto interval = std::chrono::milliseconds(20'000);  // within the lease, past the first back-off
  api.run_task([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto loop = spawn_reconcile(ex, reconciler, interval);
    auto settle = [&](int expected) -> asio::awaitable<void> {
      for (int i = 0; i < 200 && calls < expected; ++i) {
        asio::steady_timer t(ex, std::chrono::milliseconds(2));
        co_await t.async_wait(asio::use_awaitable);
      }
    };
    co_await settle(1);
    EXPECT_EQ(calls, 0);  // no pass before the interval or a signal
    // Two signals while nothing runs give one pass.
    api.hub->signal_reconcile();
    api.hub->signal_reconcile();
    co_await settle(1);
    EXPECT_EQ(calls, 1);
    co_await settle(2);
    EXPECT_EQ(calls, 1);
    // The interval brings the next pass once the back-off has run out.
    api.clock->advance(interval.count());
    co_await settle(2);
    EXPECT_EQ(calls, 2);
    loop.abort();
    co_await loop.join();
  });
}

}  // namespace
}  // namespace tavrel::adapters::fleet
