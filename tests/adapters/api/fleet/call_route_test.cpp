#include "adapters/api/fleet/call.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapters/api/fleet/fleet_api_fixture.hpp"
#include "support/run_coro.hpp"
#include "support/process_watch.hpp"
#include "support/async/task.hpp"
#include "support/core/crypto.hpp"

namespace tavrel::adapters::http_fleet::call {
namespace {

using testing::FleetApi;
using testing::FleetAnswer;

// The result frame of a node that answers ok with the call's args echoed.
std::optional<std::string> echo(const json::Value& frame) {
  return json::write(json::Value::object({{"m", "result"}, {"id", frame.get("id")}, {"ok", true}, {"echo", frame.get("args")},
                                          {"node", "spoofed"}}));
}

struct CallRoute : ::testing::Test {
  FleetApi api;
  FleetAnswer post(const std::string& body, std::map<std::string, std::string> headers = {}) {
    return api.run(post_call, api.request("POST", "/api/fleet/call", body, std::move(headers)));
  }
  // Nodes "a" and "b" that echo, and "c", whose line nobody reads for, with its out-queue full.
  void attach_two_and_a_full_one() {
    api.attach(R"({"node":"a","os":"linux"})", echo);
    api.attach(R"({"node":"b","os":"linux"})", echo);
    ASSERT_TRUE(std::holds_alternative<adapters::fleet::Registered>(
        testing::run_coro(adapters::fleet::admit(*api.hub, *api.clock, std::nullopt, R"({"node":"c","os":"linux"})"))));
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(api.hub->lock_state()->lines.at("c").out->try_send(fleet::OutFrame{"x"}));
  }
  std::string error(const FleetAnswer& a) { return a.json.get("error").is_string() ? a.json.get("error").as_string() : a.body; }
};

TEST_F(CallRoute, AnsweredCallIsAuditedAndReplayedByRequestId) {
  api.attach(R"({"node":"pi","os":"linux"})", echo);
  auto first = post(R"({"verb":"read","node":"pi","args":{"path":"/tmp","secret":"abc"},"request_id":"r1"})",
                    {{"x-fleet-who", "kim"}});
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.json.get("node"), json::Value("pi"));
  EXPECT_TRUE(first.json.get("rtt_ms").is_f64());
  EXPECT_EQ(first.json.get("echo"), json::Value::object({{"path", "/tmp"}, {"secret", "abc"}}));
  auto lines = api.audit_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].get("status"), json::Value("answer"));
  EXPECT_EQ(lines[0].get("ok"), json::Value(true));
  EXPECT_EQ(lines[0].get("ms"), first.json.get("rtt_ms"));
  EXPECT_EQ(lines[0].get("who"), json::Value("kim"));
  EXPECT_EQ(lines[0].get("what"), json::Value::object({{"path", "/tmp"}, {"secret", "<3자>"}}));

  // The repeat is the stored reply (the same rtt_ms), with no second delivery or audit line.
  auto again = post(R"({"verb":"read","node":"pi","request_id":"r1"})");
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(api.audit_lines().size(), 1u);
}

TEST_F(CallRoute, RefusalsBeforeAnyDelivery) {
  struct Case {
    std::string body;
    unsigned status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({"verb":"read","node":")" + std::string(65, 'n') + R"("})", 400, "노드 이름은 64자까지입니다(65자)"},
      {R"({"verb":"read","request_id":")" + std::string(129, 'r') + R"("})", 400, "request_id 는 128자까지입니다"},
      {R"({"verb":"read","node":"ghost","wait_s":0})", 404, "ghost: 이런 노드는 없습니다(본 적 없는 이름)"},
      {R"({"verb":"read","wait_s":0})", 409, "조건에 맞는 살아 있는 노드가 없습니다(Pending 시간 초과)"},
  };
  for (const auto& c : cases) {
    auto a = post(c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(error(a), c.text) << c.body;
  }
  auto lines = api.audit_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].get("status"), json::Value("unknown"));
  EXPECT_EQ(lines[1].get("status"), json::Value("pending"));
  EXPECT_EQ(lines[1].get("node"), json::Value("-"));
  // A body the reader refuses never reaches the gates.
  auto unread = api.run(post_call, api.request("POST", "/api/fleet/call", R"({"verb":"Read"})", {{"cf-connecting-ip", "1.1.1.1"}}));
  EXPECT_EQ(unread.status, 422u);
  EXPECT_EQ(api.audit_lines().size(), 2u);
}

TEST_F(CallRoute, DeliveryFailures) {
  api.attach(R"({"node":"gone","os":"linux"})", [this](const json::Value&) -> std::optional<std::string> {
    adapters::fleet::Registered line{"gone", api.hub->lock_state()->lines.at("gone").generation, nullptr};
    adapters::fleet::end_line(*api.hub, *api.clock, line);
    return std::nullopt;
  });
  api.attach(R"({"node":"mute","os":"linux"})");
  auto dropped = post(R"({"verb":"read","node":"gone"})");
  EXPECT_EQ(dropped.status, 502u);
  EXPECT_EQ(error(dropped),
            "gone: 답을 기다리다 줄이 끊겼습니다(명령은 돌았을 수 있음 — 다시 보내지 않음) · request_id 없이 다시 부르면 두 번 실행될 수 있음");
  auto late = post(R"({"verb":"read","node":"mute","timeout_s":0,"request_id":"slow"})");
  EXPECT_EQ(late.status, 504u);
  EXPECT_EQ(error(late), "mute: 1초 안에 답이 없습니다(명령은 계속 돌고 있을 수 있음)");
  auto lines = api.audit_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].get("status"), json::Value("dropped"));
  EXPECT_EQ(lines[1].get("status"), json::Value("late"));
  EXPECT_EQ(lines[1].get("ok"), json::Value());
  EXPECT_EQ(api.hub->lock_state()->nodes.at("mute").inflight, 0u);
  EXPECT_EQ(post(R"({"verb":"read","node":"mute","request_id":"slow"})").status, 504u);  // stored
}

TEST_F(CallRoute, RunningDuplicateAndPrincipals) {
  api.state.hub_token = "hub";  // so that a grant token is not taken for the operator of an open hub
  api.hub->lock_state()->request_cache.put("op\x1frun", app::fleet::CallRecord{});
  auto busy = post(R"({"verb":"read","request_id":"run","wait_s":0})", {{"authorization", "Bearer hub"}});
  EXPECT_EQ(busy.status, 409u);
  EXPECT_EQ(error(busy), "같은 request_id 호출이 아직 진행 중입니다");
  // A grant holder's same id is another request.
  api.hub->lock_state()->fleet.grants["kim"] =
      domain::fleet_access::Grant{"kim", domain::fleet_access::Privilege::view, {"*"}, crypto::sha256_hex("tok"), 1};
  auto other = post(R"({"verb":"read","request_id":"run","wait_s":0})", {{"authorization", "Bearer tok"}});
  EXPECT_EQ(other.status, 409u);
  EXPECT_EQ(error(other), "조건에 맞는 살아 있는 노드가 없습니다(Pending 시간 초과)");
  auto lines = api.audit_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().get("who"), json::Value("grant:kim"));
}

TEST_F(CallRoute, GrantBelowTheNeedIsForbiddenWithAnEvent) {
  api.state.hub_token = "hub";
  api.attach(R"({"node":"pi","os":"linux"})", echo);
  api.hub->lock_state()->fleet.grants["kim"] =
      domain::fleet_access::Grant{"kim", domain::fleet_access::Privilege::operate, {"pi"}, crypto::sha256_hex("tok"), 1};
  auto events = api.hub->subscribe();
  auto a = post(R"({"verb":"invoke","args":{"cluster":"open","url":"x"}})", {{"authorization", "Bearer tok"}});
  EXPECT_EQ(a.status, 403u);
  EXPECT_EQ(error(a), "kim: operate 권한으로는 invoke open 를 못 합니다(manage 필요)");
  auto lines = api.audit_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].get("status"), json::Value("denied"));
  auto event = events.try_recv();
  ASSERT_TRUE(event && event->is_value());
  auto e = json::parse(*event->value).value();
  EXPECT_EQ(e.get("need"), json::Value("manage"));
  EXPECT_EQ(e.get("type"), json::Value("call"));
  EXPECT_EQ(e.get("status"), json::Value("forbidden"));
  // Within its level the grant calls through.
  EXPECT_EQ(post(R"({"verb":"invoke","args":{"cluster":"sys.info"}})", {{"authorization", "Bearer tok"}}).status, 200u);
  // A token that is no grant's: the refusal names the key file of this hub's data folder.
  auto refused = post(R"({"verb":"read"})", {{"authorization", "Bearer not-a-grant"}});
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(error(refused), "fleet 조작 열쇠가 필요합니다(" + (api.dir.path() / "fleet-op.key").string() + ")");
}

TEST_F(CallRoute, ClaimedNodeAnswers423AndTheHolderGetsIt) {
  api.attach(R"({"node":"pi","os":"linux"})", echo);
  api.hub->lock_state()->claims["pi"] = domain::fleet::Claim::make("other-session-1", "lee", 60, FleetApi::kStart);
  const std::string tap = R"({"verb":"invoke","node":"pi","args":{"cluster":"emu.tap"},"wait_s":0})";
  auto held = post(tap, {{"x-fleet-session", "mine"}});
  EXPECT_EQ(held.status, 423u);
  EXPECT_EQ(error(held), "pi: 다른 세션(other-se · lee)이 점유 중입니다 — 60초 뒤 풀림(wait_s 로 더 기다리기)");
  EXPECT_EQ(api.audit_lines().back().get("status"), json::Value("claimed"));
  EXPECT_TRUE(api.hub->lock_state()->turn_queues.empty());  // the ticket left with the request
  // A fan-out gives the held node an element whose text names where the claims are seen.
  auto fan = post(R"({"verb":"invoke","all":true,"args":{"cluster":"emu.tap"}})", {{"x-fleet-session", "mine"}});
  ASSERT_EQ(fan.status, 200u) << fan.body;
  EXPECT_EQ(fan.json.get("results"),
            json::Value(json::Array{json::Value::object(
                {{"error", "다른 세션이 점유 중(GET /api/fleet/claim 으로 보기)"}, {"node", "pi"}, {"ok", false}})}));
  // A non-interactive call ignores the claim; the holder's own session passes it.
  EXPECT_EQ(post(R"({"verb":"read","node":"pi","wait_s":0})", {{"x-fleet-session", "mine"}}).status, 200u);
  EXPECT_EQ(post(tap, {{"x-fleet-session", "other-session-1"}}).status, 200u);

  // A free node: the interactive call of a session takes the automatic claim.
  api.hub->lock_state()->claims.clear();
  EXPECT_EQ(post(tap, {{"x-fleet-session", "mine"}, {"x-fleet-who", "park"}}).status, 200u);
  auto claim = api.hub->lock_state()->claims.at("pi");
  EXPECT_TRUE(claim.auto_);
  EXPECT_EQ(claim.session, "mine");
  EXPECT_EQ(claim.until_ms, FleetApi::kStart + 20'000);
}

TEST_F(CallRoute, FanOutCallsEveryMatchAndReportsEachNode) {
  ASSERT_NO_FATAL_FAILURE(attach_two_and_a_full_one());
  auto a = post(R"({"verb":"read","all":true})");
  ASSERT_EQ(a.status, 200u) << a.body;
  const auto& results = a.json.get("results").as_array();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].get("node"), json::Value("a"));
  EXPECT_EQ(results[1].get("node"), json::Value("b"));
  EXPECT_EQ(results[2], json::Value::object({{"error", "줄 없음"}, {"node", "c"}, {"ok", false}}));
  EXPECT_EQ(api.audit_lines().size(), 3u);
  EXPECT_EQ(post(R"({"verb":"read","all":true,"node":"never-seen"})").body, R"({"results":[]})");
}

// An interactive fan-out renews its session's claims where the node answered, as a single call does, and takes no
// automatic claim.
TEST_F(CallRoute, InteractiveFanOutRenewsTheClaimsOfTheNodesThatAnswered) {
  ASSERT_NO_FATAL_FAILURE(attach_two_and_a_full_one());
  for (const char* node : {"a", "c"})
    api.hub->lock_state()->claims[node] = domain::fleet::Claim::make_auto("mine", "park", FleetApi::kStart);
  api.clock->advance(15'000);
  auto fan = post(R"({"verb":"invoke","all":true,"args":{"cluster":"emu.tap"}})", {{"x-fleet-session", "mine"}});
  ASSERT_EQ(fan.status, 200u) << fan.body;
  EXPECT_EQ(fan.json.get("results").as_array().size(), 3u);
  auto state = api.hub->lock_state();
  EXPECT_EQ(state->claims.at("a").until_ms, FleetApi::kStart + 15'000 + 20'000);  // answered: renewed
  EXPECT_EQ(state->claims.at("c").until_ms, FleetApi::kStart + 20'000);           // no line: as it was
  EXPECT_FALSE(state->claims.contains("b"));
}

TEST_F(CallRoute, CallerGoneBetweenPassesLeavesAPendingLine) {
  boost::asio::io_context io;
  auto req = api.request("POST", "/api/fleet/call", R"({"verb":"read","wait_s":60,"request_id":"gone"})");
  http::PathParams params;
  auto task = async::Task::spawn(io.get_executor(), [&]() -> boost::asio::awaitable<void> {
    co_await post_call(api.state, req, params);
  });
  async::Task::spawn(io.get_executor(), [&]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(30));
    co_await t.async_wait(boost::asio::use_awaitable);
    EXPECT_TRUE(api.hub->lock_state()->request_cache.contains("op\x1fgone"));
    task.abort();
  });
  io.run();
  // The dropped call's line is handed to the blocking pool without a waiter.
  ASSERT_TRUE(testing::eventually([&] { return api.audit_lines().size() == 1; }));
  auto lines = api.audit_lines();
  EXPECT_EQ(lines[0].get("status"), json::Value("pending"));
  EXPECT_EQ(lines[0].get("why"), json::Value("호출자가 끊음"));
  EXPECT_FALSE(api.hub->lock_state()->request_cache.contains("op\x1fgone"));
}

}  // namespace
}  // namespace tavrel::adapters::http_fleet::call
