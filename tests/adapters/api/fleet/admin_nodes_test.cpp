#include "adapters/api/fleet/admin.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapters/api/fleet/fleet_api_fixture.hpp"
#include "support/async/task.hpp"

namespace tavrel::adapters::http_fleet::admin {
namespace {

namespace asio = boost::asio;
using testing::FleetAnswer;
using testing::FleetApi;
using testing::error_text;
using testing::path_param;

struct NodeAdmin : ::testing::Test {
  FleetApi api;
  FleetAnswer label(const std::string& body) {
    return api.run(set_label, api.request("POST", "/api/fleet/label", body));
  }
  FleetAnswer desire(const std::string& node, const std::string& body) {
    return api.run(put_desired, api.request("PUT", "/api/fleet/desired/" + node, body), path_param("node", node));
  }
  FleetAnswer detail(const std::string& node) {
    return api.run(node_detail, api.request("GET", "/api/fleet/nodes/" + node), path_param("node", node));
  }
};

TEST_F(NodeAdmin, LabelsAreSetRemovedAndCopiedOntoTheLiveRecord) {
  api.attach(R"({"node":"box7","os":"linux"})");
  auto set = label(R"({"node":"box7","key":"room","value":"attic"})");
  EXPECT_EQ(set.body, R"({"labels":{"room":"attic"},"node":"box7"})");
  EXPECT_EQ(api.hub->lock_state()->nodes.at("box7").labels.at("room"), "attic");
  EXPECT_EQ(json::write(api.audit_lines().back().get("what")), R"({"key":"room","value":"attic"})");
  EXPECT_EQ(label(R"({"node":"box7","key":"shelf","value":""})").json.get("labels").size(), 2u);
  label(R"({"node":"box7","key":"shelf"})");
  auto last = label(R"({"node":"box7","key":"room","value":null})");
  EXPECT_EQ(last.body, R"({"labels":{},"node":"box7"})");
  EXPECT_FALSE(api.hub->lock_state()->fleet.labels.contains("box7"));
  EXPECT_TRUE(api.hub->lock_state()->nodes.at("box7").labels.empty());
  // A node never seen keeps its labels for later.
  EXPECT_EQ(label(R"({"node":"later.node","key":"k","value":"v"})").status, 200u);
  EXPECT_EQ(api.hub->lock_state()->fleet.labels.at("later.node").at("k"), "v");
}

TEST_F(NodeAdmin, LabelRefusals) {
  const std::string name_text = "노드·라벨 이름은 영문·숫자·.-_ 64자까지입니다";
  const std::string value_text = "라벨 값은 128자까지, 조종 문자·= 없이";
  struct Case {
    std::string body;
    unsigned status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({"node":"pi","key":")" + std::string(64, 'k') + R"(","value":"v"})", 200, ""},
      {R"({"node":"pi","key":")" + std::string(65, 'k') + R"(","value":"v"})", 400, name_text},
      {R"({"node":"pi","key":".k","value":"v"})", 400, name_text},
      {R"({"node":"pi","key":"","value":"v"})", 400, name_text},
      {R"({"node":"pi","key":"a b","value":"v"})", 400, name_text},
      {R"({"node":"p/i","key":"k","value":"v"})", 400, name_text},
      {R"({"node":"pi","key":"k","value":"a=b"})", 400, value_text},
      {R"({"node":"pi","key":"k","value":"a\nb"})", 400, value_text},
      {R"({"node":"pi","key":"k","value":")" + std::string(129, 'v') + R"("})", 400, value_text},
      {R"({"node":"pi","value":"v"})", 422, "Failed to deserialize the JSON body into the target type: "},
      {R"({"node":"pi","key":"k","value":5})", 422, "Failed to deserialize the JSON body into the target type: "},
  };
  for (const auto& c : cases) {
    auto a = label(c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    if (c.status != 200) {
      EXPECT_EQ(error_text(a).rfind(c.text, 0), 0u) << c.body << " " << a.body;
    }
  }
  EXPECT_EQ(api.audit_lines().size(), 1u);
}

TEST_F(NodeAdmin, DrainWithoutWaitAnswersAtOnce) {
  api.attach(R"({"node":"pi","os":"linux"})");
  api.hub->lock_state()->nodes.at("pi").inflight = 2;
  auto a = api.run(drain, api.request("POST", "/api/fleet/drain", R"({"node":"pi"})"));
  EXPECT_EQ(a.body, R"({"drained":false,"held":["drain"],"inflight":2,"node":"pi"})");
  EXPECT_EQ(api.hub->lock_state()->fleet.held.at("pi"), std::vector<std::string>{"drain"});
  EXPECT_EQ(json::write(api.audit_lines().back().get("what")), R"({"wait_s":null})");

  auto unknown = api.run(drain, api.request("POST", "/api/fleet/drain", R"({"node":"ghost"})"));
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(error_text(unknown), "ghost: 그런 노드가 없습니다");
  // Known but never attached: nothing runs on it.
  api.hub->lock_state()->fleet.labels["shelf"] = {{"k", "v"}};
  auto shelf = api.run(drain, api.request("POST", "/api/fleet/drain", R"({"node":"shelf","wait_s":5})"));
  EXPECT_EQ(shelf.body, R"({"drained":true,"held":["drain"],"inflight":0,"node":"shelf"})");
}

TEST_F(NodeAdmin, DrainWaitsForRunningCallsWithinItsBudget) {
  api.attach(R"({"node":"pi","os":"linux"})");
  api.hub->lock_state()->nodes.at("pi").inflight = 1;
  const auto second = api.hub->timing().second;
  FleetAnswer answer;
  auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration took{};
  api.run_task([&]() -> asio::awaitable<void> {
    // The call ends after one second.
    async::Task::spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, second);
      co_await t.async_wait(asio::use_awaitable);
      api.hub->lock_state()->nodes.at("pi").inflight = 0;
    });
    auto req = api.request("POST", "/api/fleet/drain", R"({"node":"pi","wait_s":5})");
    auto res = co_await drain(api.state, req, {});
    took = std::chrono::steady_clock::now() - started;
    answer.body = std::string(res.body.bytes());
  });
  EXPECT_EQ(answer.body, R"({"drained":true,"held":["drain"],"inflight":0,"node":"pi"})");
  EXPECT_LT(took, second * 5);
}

TEST(NodeAdminDrain, AWaitIsCappedAtNinetySeconds) {
  FleetApi api;
  fleet::FleetTiming timing = api.hub->timing();
  timing.second = std::chrono::milliseconds(2);
  timing.drain_pass = std::chrono::milliseconds(2);
  api.hub = std::make_shared<fleet::FleetHub>(nullptr, domain::fleet::FleetState{}, timing);
  api.state.fleet = api.hub;
  api.attach(R"({"node":"pi","os":"linux"})");
  api.hub->lock_state()->nodes.at("pi").inflight = 1;
  const auto started = std::chrono::steady_clock::now();
  auto a = api.run(drain, api.request("POST", "/api/fleet/drain", R"({"node":"pi","wait_s":600})"));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(a.body, R"({"drained":false,"held":["drain"],"inflight":1,"node":"pi"})");
  EXPECT_GE(took, timing.second * 90);
  EXPECT_LT(took, timing.second * 600);
}

TEST_F(NodeAdmin, DetailOfANodeThatNeverAttached) {
  {
    auto hs = api.hub->lock_state();
    hs->fleet.fabric["pi"] = domain::fleet::FabricEntry{"secret-hash", "linux", 42};
    hs->fleet.desired["pi"] = {{"vol", json::Value(3)}};
  }
  auto a = detail("pi");
  EXPECT_EQ(a.body,
            R"({"conditions":[],"desired":{"vol":3},"drift":[{"have":null,"key":"vol","want":3}],"endpoints":[],)"
            R"("fabric":{"joined_ms":42,"os":"linux"},"held":[],"labels":{},"live":null,"node":"pi"})");
  auto ghost = detail("ghost");
  EXPECT_EQ(ghost.status, 404u);
  EXPECT_EQ(error_text(ghost), "ghost: 그런 노드가 없습니다");
}

TEST_F(NodeAdmin, DetailOfALiveDrainedAndOfADroppedNode) {
  api.attach(R"({"node":"pi","os":"linux"})");
  api.run(drain, api.request("POST", "/api/fleet/drain", R"({"node":"pi"})"));
  auto live = detail("pi");
  EXPECT_EQ(live.json.get("held"), json::Value::array({"drain"}));
  EXPECT_EQ(live.json.get("desired"), json::Value(nullptr));
  EXPECT_EQ(live.json.get("drift"), json::Value::array());
  EXPECT_EQ(live.json.get("fabric"), json::Value(nullptr));
  EXPECT_EQ(live.json.get("live").get("reachable"), json::Value(true));
  const auto& conditions = live.json.get("conditions");
  EXPECT_EQ(conditions.at(2), json::Value::object({{"reason", "Held(drain)"}, {"status", "False"}, {"type", "Schedulable"}}));

  {
    auto hs = api.hub->lock_state();
    api.hub->drop_line(*hs, "pi", api.clock->now_ms());
  }
  auto dropped = detail("pi");
  // The view keeps the line's last beat (its attach here), not 0.
  EXPECT_EQ(dropped.json.get("live").get("beat_ms"), json::Value(FleetApi::kStart));
  EXPECT_EQ(dropped.json.get("live").get("beat_ago_s"), json::Value(0));
  EXPECT_EQ(dropped.json.get("live").get("reachable"), json::Value(false));
  EXPECT_EQ(dropped.json.get("conditions").at(0),
            json::Value::object({{"reason", "LeaseExpired"}, {"status", "False"}, {"type", "Ready"}}));
}

TEST_F(NodeAdmin, DesiredStateIsReplacedWhole) {
  api.attach(R"({"node":"pi","os":"linux"})");
  api.hub->lock_state()->nodes.at("pi").attrs = {{"vol", json::Value(1.0)}, {"mode", json::Value("eco")}};
  api.hub->lock_state()->reconcile_retry[{"pi", "vol"}] = domain::fleet::ReconcileRetry{1, 3};
  api.hub->take_reconcile_signal();

  auto put = desire("pi", R"({"attrs":{"vol":1,"mode":"eco"}})");
  EXPECT_EQ(put.body, R"({"attrs":{"mode":"eco","vol":1},"node":"pi"})");
  EXPECT_TRUE(api.hub->take_reconcile_signal());
  EXPECT_TRUE(api.hub->lock_state()->reconcile_retry.empty());
  EXPECT_EQ(json::write(api.audit_lines().back().get("what")), R"({"keys":["mode","vol"]})");
  auto list = api.run(list_desired, api.request("GET", "/api/fleet/desired"));
  EXPECT_EQ(list.body, R"({"desired":{"pi":{"attrs":{"mode":"eco","vol":1},"drift":[{"have":1.0,"key":"vol","want":1}]}}})");

  struct Case {
    const char* body;
    const char* reply_attrs;
    bool kept;
  };
  const std::vector<Case> cases = {
      {R"({"attrs":{}})", "{}", true},
      {"{}", "null", false},
      {R"({"attrs":null})", "null", false},
      {R"({"attrs":{"mode":"on"}})", R"({"mode":"on"})", true},
  };
  for (const auto& c : cases) {
    auto a = desire("pi", c.body);
    EXPECT_EQ(json::write(a.json.get("attrs")), c.reply_attrs) << c.body;
    EXPECT_EQ(api.hub->lock_state()->fleet.desired.contains("pi"), c.kept) << c.body;
  }
  EXPECT_EQ(api.hub->lock_state()->fleet.desired.at("pi").size(), 1u);  // "vol" is no longer wanted
}

TEST_F(NodeAdmin, DesiredStateNodeNames) {
  const std::vector<std::pair<std::string, unsigned>> cases = {
      {"a.b-c_d", 200}, {std::string(64, 'n'), 200}, {std::string(65, 'n'), 400},
      {".hidden", 400}, {"", 400}, {"a/b", 400}, {"노드", 400},
  };
  for (const auto& [node, status] : cases) {
    auto a = desire(node, R"({"attrs":{"x":1}})");
    EXPECT_EQ(a.status, status) << node;
    if (status == 400) {
      EXPECT_EQ(error_text(a), "노드 이름은 영문·숫자·.-_ 64자까지입니다");
    }
  }
  EXPECT_EQ(desire("pi", R"({"attrs":[1]})").status, 422u);
}

}  // namespace
}  // namespace tavrel::adapters::http_fleet::admin
