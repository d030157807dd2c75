#include "adapters/api/fleet/admin.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "adapters/api/fleet/auth.hpp"
#include "adapters/api/fleet/claim_routes.hpp"
#include "adapters/api/fleet/fleet_api_fixture.hpp"
#include "adapters/api/fleet/line_routes.hpp"
#include "app/fleet/texts.hpp"
#include "adapters/fleet/reconcile.hpp"
#include "adapters/fleet/state_file.hpp"
#include "support/async/oneshot.hpp"
#include "support/async/task.hpp"
#include "support/core/crypto.hpp"
#include "support/slow_writes.hpp"

namespace tavrel::adapters::http_fleet::admin {
namespace {

using testing::FleetAnswer;
using testing::FleetApi;
using testing::error_text;
using testing::path_param;
using app::fleet::kKeyNotSaved;
using app::fleet::kNotSaved;
namespace df = domain::fleet;

// A state store whose saves can be made to fail.
struct SwitchStore final : fleet::FleetStateStore {
  bool broken = false;
  df::FleetState kept;
  Result<df::FleetState> load() override { return kept; }
  Result<void> save(const df::FleetState& state) override {
    if (broken) return fail(Error::internal("disk full"));
    kept = state;
    return {};
  }
};


std::vector<std::string> types_of(const std::vector<json::Value>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.get("type").as_string());
  return out;
}

struct Admin : ::testing::Test {
  FleetApi api;
  std::shared_ptr<SwitchStore> store = std::make_shared<SwitchStore>();
  Admin() {
    api.state.hub_token = "hub";
    api.use_store(store);
  }
  FleetAnswer send(FleetApi::Handler handler, std::string method, std::string target, std::string body = {},
                   http::PathParams params = {}, std::map<std::string, std::string> headers = {}) {
    headers.emplace("authorization", "Bearer hub");
    return api.run(handler, api.request(std::move(method), std::move(target), std::move(body), std::move(headers)),
                   std::move(params));
  }
  FleetAnswer enrol(const std::string& body) { return send(enroll, "POST", "/api/fleet/fabric", body); }
  FleetAnswer decommission_node(const std::string& node) {
    return send(decommission, "DELETE", "/api/fleet/fabric/" + node, {}, path_param("node", node));
  }
  FleetAnswer forget(const std::string& node) {
    return send(forget_node, "DELETE", "/api/fleet/nodes/" + node, {}, path_param("node", node));
  }
  FleetAnswer grant(const std::string& body) { return send(create_grant, "POST", "/api/fleet/grants", body); }
  FleetAnswer revoke(const std::string& subject) {
    return send(revoke_grant, "DELETE", "/api/fleet/grants/" + subject, {}, path_param("subject", subject));
  }
  df::FleetState fleet() { return api.hub->lock_state()->fleet; }
};

TEST_F(Admin, EnrolmentChecksItsInput) {
  testing::write_file(api.dir / "fleet-keys.json", R"({"manual":"k"})");
  struct Case {
    std::string body;
    unsigned status;
    std::string text_or_os;  // the error text, or the stored os word
  };
  const std::vector<Case> cases = {
      {R"({"node":"a1"})", 200, "unknown"},
      {R"({"node":"a2","os":"   "})", 200, "unknown"},
      {R"({"node":"a3","os":"Android"})", 200, "android"},
      {R"(["a4","LINUX"])", 200, "linux"},
      {R"({"node":")" + std::string(64, 'n') + R"(","os":"ios"})", 200, "ios"},
      {R"({"node":"a5","os":" linux "})", 400, "os 는 영문 64자까지입니다"},
      {R"({"node":"a6","os":"win10"})", 400, "os 는 영문 64자까지입니다"},
      {R"({"node":"a7","os":")" + std::string(65, 'x') + R"("})", 400, "os 는 영문 64자까지입니다"},
      {R"({"node":")" + std::string(65, 'n') + R"("})", 400, "노드 이름은 영문·숫자·-_ 64자까지입니다(점 없이)"},
      {R"({"node":"a.b"})", 400, "노드 이름은 영문·숫자·-_ 64자까지입니다(점 없이)"},
      {R"({"node":""})", 400, "노드 이름은 영문·숫자·-_ 64자까지입니다(점 없이)"},
      {R"({"node":"노드"})", 400, "노드 이름은 영문·숫자·-_ 64자까지입니다(점 없이)"},
      {R"({"node":"manual"})", 409, "manual: fleet-keys.json 에 이미 있는 이름입니다(그 줄을 지우거나 다른 이름을 쓰세요)"},
  };
  for (const auto& c : cases) {
    auto a = enrol(c.body);
    ASSERT_EQ(a.status, c.status) << c.body << " " << a.body;
    if (c.status != 200) {
      EXPECT_EQ(error_text(a), c.text_or_os) << c.body;
      continue;
    }
    const std::string node = a.json.get("node").as_string();
    EXPECT_EQ(fleet().fabric.at(node).os, c.text_or_os) << c.body;
  }
  // Any content type; an unreadable body names the reader's problem.
  auto bad = api.run(enroll, api.request("POST", "/api/fleet/fabric", R"({"os":"x"})",
                                         {{"authorization", "Bearer hub"}, {"content-type", "text/plain"}}));
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(error_text(bad).rfind("본문을 읽지 못했습니다: missing field `node`", 0), 0u) << bad.body;
}

TEST_F(Admin, EnrolmentMintsAShownOnceTokenAndRotates) {
  auto first = enrol(R"({"node":"pi","os":"linux"})");
  ASSERT_EQ(first.status, 200u);
  const std::string token = first.json.get("token").as_string();
  ASSERT_EQ(token.size(), 3u + 43u);
  EXPECT_EQ(token.rfind("pi.", 0), 0u);
  EXPECT_TRUE(crypto::base64url_decode(token.substr(3)).has_value());
  EXPECT_EQ(first.json.get("rotated"), json::Value(false));
  EXPECT_EQ(fleet().fabric.at("pi").cred_sha256, crypto::sha256_hex(token));
  EXPECT_EQ(auth::verify_device_key({}, *api.hub, token), "pi");

  api.clock->advance(1000);
  auto second = enrol(R"({"node":"pi","os":"linux"})");
  EXPECT_EQ(second.json.get("rotated"), json::Value(true));
  EXPECT_EQ(auth::verify_device_key({}, *api.hub, token), std::nullopt);
  EXPECT_EQ(auth::verify_device_key({}, *api.hub, second.json.get("token").as_string()), "pi");
  EXPECT_EQ(fleet().fabric.at("pi").joined_ms, FleetApi::kStart + 1000);

  // Neither the list nor the act lines show a token or its hash.
  auto list = send(list_fabric, "GET", "/api/fleet/fabric");
  EXPECT_EQ(list.body, R"({"nodes":[{"joined_ms":1700000001000,"node":"pi","os":"linux","up":false}]})");
  auto lines = api.audit_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::write(lines[1]),
            R"({"node":"pi","ok":true,"status":"answer","ts":1700000001000,"verb":"enroll","what":{"os":"linux","rotated":true}})");
  for (const auto& line : lines) EXPECT_EQ(json::write(line).find(fleet().fabric.at("pi").cred_sha256), std::string::npos);
}

TEST_F(Admin, EnrolmentNeedsAHubTokenAndTheOperator) {
  api.state.hub_token.reset();
  auto open_hub = api.run(enroll, api.request("POST", "/api/fleet/fabric", R"({"node":"pi"})"));
  EXPECT_EQ(open_hub.status, 403u);
  EXPECT_EQ(error_text(open_hub), "TAVREL_TOKEN 이 없는 허브는 기기 열쇠를 짓지 않습니다");
  EXPECT_EQ(api.audit_lines().back().get("what").get("why"), json::Value("enroll: 토큰 없는 허브"));

  api.state.hub_token = "hub";
  auto stranger = api.run(enroll, api.request("POST", "/api/fleet/fabric", R"({"node":"pi"})",
                                              {{"authorization", "Bearer nope"}}));
  EXPECT_EQ(stranger.status, 401u);
  EXPECT_TRUE(fleet().fabric.empty());
}

TEST_F(Admin, ReEnrolmentCutsTheOpenLineLikeADrop) {
  ASSERT_EQ(enrol(R"({"node":"pi"})").status, 200u);
  auto line = api.attach(R"({"node":"pi","os":"linux"})");
  auto [tx, rx] = async::oneshot<fleet::NodeAnswer>();
  api.hub->lock_state()->pending.emplace(99, fleet::PendingCall{"pi", std::move(tx), line.generation});
  api.clock->advance(500);
  api.listen();
  ASSERT_EQ(enrol(R"({"node":"pi"})").status, 200u);
  {
    auto hs = api.hub->lock_state();
    EXPECT_FALSE(hs->lines.contains("pi"));
    EXPECT_TRUE(hs->pending.empty());  // the waiting call learns at once that its line went
    EXPECT_EQ(hs->nodes.at("pi").beat_ms, 0);
    EXPECT_EQ(hs->down_since.at("pi"), FleetApi::kStart + 500);
  }
  EXPECT_TRUE(line.queue->is_closed());
  EXPECT_EQ(types_of(api.published()), (std::vector<std::string>{"down", "enroll"}));
}

TEST_F(Admin, FabricNodesAreUpOnlyWhileTheyBeat) {
  ASSERT_EQ(enrol(R"({"node":"fresh"})").status, 200u);
  ASSERT_EQ(enrol(R"({"node":"stale"})").status, 200u);
  ASSERT_EQ(enrol(R"({"node":"sick"})").status, 200u);
  ASSERT_EQ(enrol(R"({"node":"never"})").status, 200u);
  api.attach(R"({"node":"fresh","os":"linux"})");
  api.attach(R"({"node":"stale","os":"linux"})");
  api.attach(R"({"node":"sick","os":"linux","taints":["unreachable"]})");
  const std::int64_t now = api.clock->now_ms();
  {
    auto hs = api.hub->lock_state();
    hs->nodes.at("fresh").beat_ms = now - 29'999;
    hs->nodes.at("stale").beat_ms = now - 30'000;
  }
  auto list = send(list_fabric, "GET", "/api/fleet/fabric");
  std::map<std::string, bool> up;
  for (const auto& item : list.json.get("nodes").as_array()) up[item.get("node").as_string()] = item.get("up").as_bool();
  EXPECT_EQ(up, (std::map<std::string, bool>{{"fresh", true}, {"never", false}, {"sick", false}, {"stale", false}}));
}

TEST_F(Admin, DecommissionWithdrawsTheCredential) {
  auto enrolled = enrol(R"({"node":"pi"})");
  api.attach(R"({"node":"pi","os":"linux"})");
  api.attach(R"({"node":"loose","os":"linux"})");
  api.hub->lock_state()->reconcile_retry[{"pi", "vol"}] = df::ReconcileRetry{1, 1};
  api.listen();

  auto not_enrolled = decommission_node("loose");
  EXPECT_EQ(not_enrolled.status, 404u);
  EXPECT_EQ(error_text(not_enrolled), "loose: 그런 노드가 없습니다");
  EXPECT_TRUE(api.hub->lock_state()->lines.contains("loose"));

  auto done = decommission_node("pi");
  EXPECT_EQ(done.body, R"({"node":"pi","removed":true})");
  EXPECT_EQ(types_of(api.published()), (std::vector<std::string>{"down", "decommission"}));
  {
    auto hs = api.hub->lock_state();
    EXPECT_FALSE(hs->nodes.contains("pi"));
    EXPECT_FALSE(hs->lines.contains("pi"));
    EXPECT_FALSE(hs->down_since.contains("pi"));
    EXPECT_TRUE(hs->reconcile_retry.empty());
  }
  EXPECT_EQ(store->kept.removed, (std::vector<std::string>{"pi"}));
  EXPECT_TRUE(store->kept.fabric.empty());
  EXPECT_EQ(auth::verify_device_key({}, *api.hub, enrolled.json.get("token").as_string()), std::nullopt);

  // Without a line only the act is published.
  ASSERT_EQ(enrol(R"({"node":"idle"})").status, 200u);
  api.published();
  ASSERT_EQ(decommission_node("idle").status, 200u);
  EXPECT_EQ(types_of(api.published()), (std::vector<std::string>{"decommission"}));
}

TEST_F(Admin, ForgetKeepsTheEnrolmentAndRefusesAnAttachedNode) {
  ASSERT_EQ(enrol(R"({"node":"pi"})").status, 200u);
  {
    auto hs = api.hub->lock_state();
    hs->fleet.labels["shelf"] = {{"room", "attic"}};
    hs->fleet.desired["pi"] = {{"vol", json::Value(3)}};
  }
  api.attach(R"({"node":"pi","os":"linux"})");
  api.listen();
  auto attached = forget("pi");
  EXPECT_EQ(attached.status, 409u);
  EXPECT_EQ(error_text(attached), "pi: 아직 붙어 있습니다 — 기기 agent 를 먼저 내리세요");
  EXPECT_TRUE(api.published().empty());

  EXPECT_EQ(forget("ghost").status, 404u);
  auto shelf = forget("shelf");
  EXPECT_EQ(shelf.body, R"({"node":"shelf","removed":true})");
  EXPECT_EQ(types_of(api.published()), (std::vector<std::string>{"down", "forget"}));
  EXPECT_EQ(store->kept.removed, (std::vector<std::string>{"shelf"}));
  EXPECT_FALSE(store->kept.labels.contains("shelf"));
  EXPECT_EQ(forget("shelf").status, 404u);

  {
    auto hs = api.hub->lock_state();
    api.hub->drop_line(*hs, "pi", api.clock->now_ms());
  }
  ASSERT_EQ(forget("pi").status, 200u);
  EXPECT_TRUE(store->kept.fabric.contains("pi"));
  EXPECT_FALSE(store->kept.desired.contains("pi"));
  EXPECT_FALSE(api.hub->lock_state()->nodes.contains("pi"));
}

// A state store whose save number `hold_at` (the first unless told) waits, on the blocking pool, until the test lets
// it go.
struct HeldStore final : fleet::FleetStateStore {
  df::FleetState kept;
  std::promise<void> reached;
  std::promise<void> go_on;
  std::shared_future<void> released = go_on.get_future().share();
  std::atomic<int> saves = 0;
  std::atomic<int> hold_at = 0;
  std::atomic<bool> fail_held = false;  // the held save fails once let go
  std::mutex mu;
  Result<df::FleetState> load() override { return kept; }
  // On the loop, which stays free for the others meanwhile: until the held save has begun.
  boost::asio::awaitable<void> until_reached() {
    auto ex = co_await boost::asio::this_coro::executor;
    auto begun = reached.get_future();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (begun.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      boost::asio::steady_timer pause(ex, std::chrono::milliseconds(2));
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
  }
  Result<void> save(const df::FleetState& state) override {
    if (saves.fetch_add(1) == hold_at) {
      reached.set_value();
      released.wait();
      if (fail_held) return fail(Error::internal("disk full"));
    }
    std::lock_guard lock(mu);
    kept = state;
    return {};
  }
};

// Forgetting a node and the node attaching are changes of one fleet state, never overlapping: an attach held at its
// save keeps its line, and the forget that comes meanwhile finds it (409, nothing erased); a forget held at its save
// finishes first, and the attach that comes meanwhile registers after it, its fresh line left alone.
TEST(AdminForget, ForgetAndAnAttachNeverOverlap) {
  struct Case {
    const char* name;
    bool attach_first;
    unsigned forget_status;
  };
  for (const Case& c : {Case{"an attach held at its save, then a forget", true, 409},
                        Case{"a forget held at its save, then an attach", false, 200}}) {
    SCOPED_TRACE(c.name);
    FleetApi api;
    api.state.hub_token = "hub";
    auto store = std::make_shared<HeldStore>();
    store->kept.labels["pi"] = {{"room", "attic"}};
    store->kept.held["pi"] = {"cordon"};
    store->kept.desired["pi"] = {{"vol", json::Value(3)}};
    store->kept.removed = {"pi"};  // the attach lifts the mark: it has something to save
    api.use_store(store);
    FleetAnswer forgot;
    std::optional<fleet::Registered> attached;
    api.run_task([&]() -> boost::asio::awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto forget_request = api.request("DELETE", "/api/fleet/nodes/pi", {}, {{"authorization", "Bearer hub"}});
      auto forget = [&]() -> boost::asio::awaitable<void> {
        http::Response res = co_await forget_node(api.state, forget_request, path_param("node", "pi"));
        forgot.status = res.status;
        forgot.body = std::string(res.body.bytes());
      };
      auto attach = [&]() -> boost::asio::awaitable<void> {
        auto admitted = co_await fleet::admit(*api.hub, *api.clock, std::nullopt, R"({"node":"pi","os":"linux"})");
        if (auto* line = std::get_if<fleet::Registered>(&admitted)) attached = *line;
      };
      auto first = async::Task::spawn(ex, c.attach_first ? std::function(attach) : std::function(forget));
      // The first holds its save (and its turn) on the blocking pool; the loop stays free meanwhile.
      co_await store->until_reached();
      auto second = async::Task::spawn(ex, c.attach_first ? std::function(forget) : std::function(attach));
      for (int i = 0; i < 20; ++i) {
        boost::asio::steady_timer pause(ex, std::chrono::milliseconds(1));
        co_await pause.async_wait(boost::asio::use_awaitable);
      }
      // The second waits for the first's turn: it has done nothing yet.
      EXPECT_EQ(forgot.status, 0u);
      EXPECT_EQ(api.hub->lock_state()->lines.contains("pi"), c.attach_first);
      store->go_on.set_value();
      co_await first.join();
      co_await second.join();
    });
    ASSERT_TRUE(attached);
    EXPECT_EQ(forgot.status, c.forget_status) << forgot.body;
    const auto hs = api.hub->lock_state();
    ASSERT_TRUE(hs->lines.contains("pi"));
    EXPECT_EQ(hs->lines.at("pi").generation, attached->generation);
    EXPECT_TRUE(hs->nodes.contains("pi"));
    EXPECT_TRUE(hs->fleet.removed.empty());
    if (c.forget_status == 409) {
      EXPECT_EQ(json::parse(forgot.body)->get("error").as_string(), "pi: 아직 붙어 있습니다 — 기기 agent 를 먼저 내리세요");
      EXPECT_EQ(hs->fleet.labels.at("pi").at("room"), "attic");
      EXPECT_EQ(hs->fleet.held.at("pi"), std::vector<std::string>{"cordon"});
      EXPECT_TRUE(hs->fleet.desired.contains("pi"));
      EXPECT_EQ(hs->nodes.at("pi").held, std::vector<std::string>{"cordon"});
    } else {
      // Forgotten first, then attached: the kind's labels seeded anew, nothing of before.
      EXPECT_EQ(hs->fleet.labels.at("pi"), (std::map<std::string, std::string>{{"name", "파이"}, {"order", "70"}}));
      EXPECT_FALSE(hs->fleet.held.contains("pi"));
      EXPECT_FALSE(hs->fleet.desired.contains("pi"));
    }
    std::lock_guard lock(store->mu);
    EXPECT_EQ(store->kept, hs->fleet);  // what the hub holds is on disk
  }
}

// A change whose caller is cancelled while its write runs ends as the write did before the cancellation goes on:
// written, its effect on the live tables follows (a re-enrolment or a decommission ends the node's line, and a
// registration leaves no line that no session would ever read), so the live tables agree with what is on disk.
TEST(AdminCut, AChangeCutOffDuringItsWriteStillTakesEffect) {
  struct Case {
    const char* name;
    bool attached;  // pi has a line before the change
    std::function<boost::asio::awaitable<void>(FleetApi&)> change;
  };
  const auto as_operator = [](FleetApi::Handler handler, std::string method, std::string target) {
    return [=](FleetApi& api) -> boost::asio::awaitable<void> {
      auto request = api.request(method, target, method == "POST" ? R"({"node":"pi","os":"linux"})" : "",
                                 {{"authorization", "Bearer hub"}});
      (void)co_await handler(api.state, request, path_param("node", "pi"));
    };
  };
  const std::vector<Case> cases = {
      {"re-enrolment", true, as_operator(enroll, "POST", "/api/fleet/fabric")},
      {"decommission", true, as_operator(decommission, "DELETE", "/api/fleet/fabric/pi")},
      {"registration", false,
       [](FleetApi& api) -> boost::asio::awaitable<void> {
         (void)co_await fleet::admit(*api.hub, *api.clock, std::nullopt, R"({"node":"pi","os":"linux"})");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FleetApi api;
    api.state.hub_token = "hub";
    auto store = std::make_shared<HeldStore>();
    store->kept.fabric["pi"] = df::FabricEntry{"old", "linux", FleetApi::kStart};
    store->kept.removed = {"pi"};  // the registration lifts the mark: it has something to save
    store->hold_at = 1 << 20;
    api.use_store(store);
    if (c.attached) api.attach(R"({"node":"pi","os":"linux"})");
    store->hold_at = store->saves.load();
    std::optional<async::TaskEnd> end;
    api.run_task([&]() -> boost::asio::awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto task = async::Task::spawn(ex, [&]() -> boost::asio::awaitable<void> { co_await c.change(api); });
      co_await store->until_reached();
      // The abort is posted to the task's strand: on this one-thread loop it runs before this coroutine's own post
      // comes back, so the task is cancelled while its write still runs.
      task.abort();
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
      EXPECT_FALSE(task.finished());
      store->go_on.set_value();
      end = co_await task.join();
    });
    EXPECT_EQ(end, async::TaskEnd::aborted);
    const auto hs = api.hub->lock_state();
    EXPECT_FALSE(hs->lines.contains("pi"));
    if (c.attached) {
      EXPECT_FALSE(hs->fleet.fabric.contains("pi") && hs->fleet.fabric.at("pi").cred_sha256 == "old");
    }
    std::lock_guard lock(store->mu);
    EXPECT_EQ(store->kept, hs->fleet);
  }
}

TEST_F(Admin, GrantsAreCheckedReplacedAndRevoked) {
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
  };
  const std::string subject_text = "주체 이름은 영문·숫자·-_ 64자까지입니다(점 없이)";
  const std::string nodes_text = R"(nodes 는 ["*"] 또는 노드 이름 목록이어야 합니다)";
  const std::vector<Case> cases = {
      {R"({"subject":"all","privilege":"view","nodes":["*"]})", ""},
      {R"({"subject":"mix","privilege":"administer","nodes":["*","pi","pi"]})", ""},
      {R"({"subject":"a:b","privilege":"view","nodes":["*"]})", subject_text},
      {R"({"subject":"a.b","privilege":"view","nodes":["*"]})", subject_text},
      {R"({"subject":"x","privilege":"view","nodes":[]})", nodes_text},
      {R"({"subject":"x","privilege":"view","nodes":[""]})", nodes_text},
      {R"({"subject":"x","privilege":"view","nodes":["a.b"]})", nodes_text},
      {R"({"subject":"x","privilege":"Operate","nodes":["*"]})", "본문을 읽지 못했습니다: "},
  };
  for (const auto& c : cases) {
    auto a = grant(c.body);
    if (c.error.empty()) {
      EXPECT_EQ(a.status, 200u) << c.body << " " << a.body;
    } else {
      EXPECT_EQ(a.status, 400u) << c.body;
      EXPECT_EQ(error_text(a).rfind(c.error, 0), 0u) << c.body << " " << a.body;
    }
  }
  EXPECT_EQ(fleet().grants.at("mix").nodes, (std::vector<std::string>{"*", "pi", "pi"}));

  auto first = grant(R"({"subject":"kim","privilege":"operate","nodes":["pi"]})");
  ASSERT_EQ(first.json.get("token").as_string().size(), 43u);
  api.clock->advance(10);
  auto second = grant(R"({"subject":"kim","privilege":"manage","nodes":["pi"]})");
  const auto kim = fleet().grants.at("kim");
  EXPECT_EQ(kim.token_sha256, crypto::sha256_hex(second.json.get("token").as_string()));
  EXPECT_EQ(kim.created_ms, FleetApi::kStart + 10);

  auto list = send(list_grants, "GET", "/api/fleet/grants");
  EXPECT_EQ(list.json.get("grants").size(), 3u);
  EXPECT_EQ(list.body.find("token"), std::string::npos);
  for (const auto& line : api.audit_lines()) EXPECT_EQ(json::write(line).find(kim.token_sha256), std::string::npos);
  EXPECT_EQ(json::write(api.audit_lines().back()),
            R"({"node":"-","ok":true,"status":"answer","ts":1700000000010,"verb":"grant","what":{"created_ms":1700000000010,"nodes":["pi"],"privilege":"manage","subject":"kim"}})");

  EXPECT_EQ(revoke("kim").body, R"({"removed":true,"subject":"kim"})");
  auto again = revoke("kim");
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(error_text(again), "kim: 그런 주체가 없습니다");
  EXPECT_FALSE(store->kept.grants.contains("kim"));
}

// Every act keeps nothing that is not on disk: a change that did not reach the state file would otherwise be
// reported done and come back (or vanish) at the next start, a cordon or drain with it.
TEST_F(Admin, AFailedSaveUndoesTheChange) {
  ASSERT_EQ(enrol(R"({"node":"pi"})").status, 200u);
  ASSERT_EQ(enrol(R"({"node":"cam"})").status, 200u);
  ASSERT_EQ(grant(R"({"subject":"kim","privilege":"view","nodes":["*"]})").status, 200u);
  api.hub->lock_state()->fleet.labels["shelf"] = {{"room", "attic"}};
  api.attach(R"({"node":"cam","os":"linux"})");
  ASSERT_EQ(send(claim::post_cordon, "POST", "/api/fleet/cordon", R"({"node":"cam","taint":"repair"})").status, 200u);
  ASSERT_EQ(send(set_label, "POST", "/api/fleet/label", R"({"node":"cam","key":"room","value":"desk"})").status, 200u);
  ASSERT_EQ(send(put_desired, "PUT", "/api/fleet/desired/cam", R"({"attrs":{"vol":2}})", path_param("node", "cam")).status,
            200u);
  struct Case {
    const char* name;
    std::function<FleetAnswer()> act;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"first enrolment", [&] { return enrol(R"({"node":"new"})"); }, std::string(kKeyNotSaved)},
      {"re-enrolment", [&] { return enrol(R"({"node":"cam"})"); }, std::string(kKeyNotSaved)},
      {"revoke", [&] { return revoke("kim"); }, std::string(kNotSaved)},
      {"decommission", [&] { return decommission_node("cam"); }, std::string(kNotSaved)},
      {"forget", [&] { return forget("shelf"); }, std::string(kNotSaved)},
      {"new grant", [&] { return grant(R"({"subject":"lee","privilege":"view","nodes":["*"]})"); },
       std::string(kNotSaved)},
      {"replaced grant", [&] { return grant(R"({"subject":"kim","privilege":"manage","nodes":["cam"]})"); },
       std::string(kNotSaved)},
      {"cordon",
       [&] { return send(claim::post_cordon, "POST", "/api/fleet/cordon", R"({"node":"cam"})"); },
       std::string(kNotSaved)},
      {"uncordon",
       [&] { return send(claim::post_cordon, "POST", "/api/fleet/cordon", R"({"node":"cam","taint":"repair","on":false})"); },
       std::string(kNotSaved)},
      {"drain", [&] { return send(drain, "POST", "/api/fleet/drain", R"({"node":"cam"})"); }, std::string(kNotSaved)},
      {"new label",
       [&] { return send(set_label, "POST", "/api/fleet/label", R"({"node":"pi","key":"room","value":"hall"})"); },
       std::string(kNotSaved)},
      {"changed label",
       [&] { return send(set_label, "POST", "/api/fleet/label", R"({"node":"cam","key":"room","value":"attic"})"); },
       std::string(kNotSaved)},
      {"removed label",
       [&] { return send(set_label, "POST", "/api/fleet/label", R"({"node":"cam","key":"room"})"); },
       std::string(kNotSaved)},
      {"new desired",
       [&] { return send(put_desired, "PUT", "/api/fleet/desired/pi", R"({"attrs":{"vol":1}})", path_param("node", "pi")); },
       std::string(kNotSaved)},
      {"removed desired",
       [&] { return send(put_desired, "PUT", "/api/fleet/desired/cam", R"({"attrs":null})", path_param("node", "cam")); },
       std::string(kNotSaved)},
  };
  const auto live = [&] {
    auto hs = api.hub->lock_state();
    const auto& cam = hs->nodes.at("cam");
    return std::pair(cam.held, cam.labels);
  };
  store->broken = true;
  for (const auto& c : cases) {
    const df::FleetState before = fleet();
    const auto live_before = live();
    const std::size_t lines = api.audit_lines().size();
    api.listen();
    auto a = c.act();
    EXPECT_EQ(a.status, 500u) << c.name;
    EXPECT_EQ(error_text(a), c.text) << c.name;
    EXPECT_EQ(fleet(), before) << c.name;
    EXPECT_EQ(live(), live_before) << c.name;
    EXPECT_EQ(api.audit_lines().size(), lines) << c.name;
    EXPECT_TRUE(api.published().empty()) << c.name;
    EXPECT_TRUE(api.hub->lock_state()->lines.contains("cam")) << c.name;
  }
}

TEST(AdminStateFile, ARevokeThatCouldNotBeWrittenIsStillThereAfterARestart) {
  FleetApi api;
  api.state.hub_token = "hub";
  const auto path = api.dir / "fleet-state.json";
  api.use_store(std::make_shared<fleet::JsonFleetState>(path));
  auto auth = std::map<std::string, std::string>{{"authorization", "Bearer hub"}};
  auto made = api.run(create_grant, api.request("POST", "/api/fleet/grants",
                                                R"({"subject":"kim","privilege":"view","nodes":["*"]})", auth));
  ASSERT_EQ(made.status, 200u);
  // A folder where the temporary file goes makes every save fail.
  std::filesystem::create_directory(api.dir / "fleet-state.json.tmp");
  auto revoked = api.run(revoke_grant, api.request("DELETE", "/api/fleet/grants/kim", {}, auth), path_param("subject", "kim"));
  EXPECT_EQ(revoked.status, 500u);
  std::filesystem::remove(api.dir / "fleet-state.json.tmp");
  api.use_store(std::make_shared<fleet::JsonFleetState>(path));
  EXPECT_TRUE(api.hub->lock_state()->fleet.grants.contains("kim"));
  EXPECT_EQ(api.run(revoke_grant, api.request("DELETE", "/api/fleet/grants/kim", {}, auth), path_param("subject", "kim")).status,
            200u);
  api.use_store(std::make_shared<fleet::JsonFleetState>(path));
  EXPECT_FALSE(api.hub->lock_state()->fleet.grants.contains("kim"));
}

// A new desired state is live while its write runs, and the reconcile loop may try it then: the back-off of a
// failed try holds once the write has ended (the state's fresh start came before it). A write that fails puts
// back the back-off the node had before the change, but for a value wanted before as after, tried meanwhile.
TEST(AdminDesired, ATryDuringTheWriteKeepsItsBackOffAndAFailedWritePutsTheOldOneBack) {
  const df::ReconcileRetry earlier{FleetApi::kStart + 40'000, 3};
  const df::ReconcileRetry tried{FleetApi::kStart + 5'000, 1};  // the try made during the write
  struct Case {
    const char* name;
    int put_vol;  // the node wants 2 before
    bool write_fails;
    unsigned status;
    int wanted_after;
    df::ReconcileRetry retry_after;
  };
  for (const Case& c : {Case{"the write succeeds", 3, false, 200, 3, tried},
                        Case{"the write fails", 3, true, 500, 2, earlier},
                        Case{"the write of the same value fails", 2, true, 500, 2, tried}}) {
    SCOPED_TRACE(c.name);
    FleetApi api;
    api.state.hub_token = "hub";
    auto store = std::make_shared<HeldStore>();
    store->kept.desired["pi"] = {{"vol", json::Value(2)}};
    store->hold_at = 1 << 20;
    store->fail_held = c.write_fails;
    api.use_store(store);
    int calls = 0;
    api.attach(R"({"node":"pi","os":"linux"})", [&](const json::Value& frame) -> std::optional<std::string> {
      ++calls;
      return R"({"m":"result","id":)" + json::write(frame.get("id")) + R"(,"ok":false})";
    });
    api.hub->lock_state()->reconcile_retry[{"pi", "vol"}] = earlier;
    store->hold_at = store->saves.load();
    fleet::Reconciler reconciler{api.hub, api.audit, api.clock, std::chrono::milliseconds(200)};
    FleetAnswer put;
    api.run_task([&]() -> boost::asio::awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto request = api.request("PUT", "/api/fleet/desired/pi",
                                 R"({"attrs":{"vol":)" + std::to_string(c.put_vol) + "}}",
                                 {{"authorization", "Bearer hub"}});
      auto change = async::Task::spawn(ex, [&]() -> boost::asio::awaitable<void> {
        http::Response res = co_await put_desired(api.state, request, path_param("node", "pi"));
        put.status = res.status;
        put.body = std::string(res.body.bytes());
      });
      co_await store->until_reached();
      // The new state is live and starts fresh: the loop tries it at once, and the try fails.
      co_await reconciler.pass();
      EXPECT_EQ(calls, 1);
      store->go_on.set_value();
      co_await change.join();
      // At the same moment: whatever back-off the node has now holds, so nothing is tried.
      co_await reconciler.pass();
    });
    EXPECT_EQ(put.status, c.status) << put.body;
    EXPECT_EQ(calls, 1);
    const auto hs = api.hub->lock_state();
    EXPECT_EQ(hs->fleet.desired.at("pi").at("vol"), json::Value(c.wanted_after));
    EXPECT_EQ(hs->reconcile_retry.at({"pi", "vol"}), c.retry_after);
  }
}

// A save that the file system holds up runs off the loop and without the hub lock: while it waits, the node's
// beat is taken and the node list answers; a second change waits its turn and is saved after the first, and both
// answer once the file is written.
TEST(AdminStateFile, ASlowSaveLeavesTheLoopAndTheHubLockFree) {
  FleetApi api;
  api.state.hub_token = "hub";
  const auto path = api.dir / "fleet-state.json";
  testing::SlowWrites slow(path);
  api.use_store(std::make_shared<fleet::JsonFleetState>(path, slow.pause()));
  const auto pi = api.attach(R"({"node":"pi","os":"linux"})");
  const auto auth = std::map<std::string, std::string>{{"authorization", "Bearer hub"}};
  std::atomic<int> writes = 0;
  std::promise<void> write_may_end;
  std::optional<testing::SlowWrites::Hold> held;
  held.emplace(slow.hold(writes, write_may_end.get_future().share()));

  FleetAnswer granted, cordoned, listed;
  bool beat_taken = false;
  api.run_task([&]() -> boost::asio::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto answer = [](FleetAnswer& out, http::Response res) {
      out.status = res.status;
      out.body = std::string(res.body.bytes());
    };
    auto grant_request = api.request("POST", "/api/fleet/grants", R"({"subject":"kim","privilege":"view","nodes":["*"]})", auth);
    auto cordon_request = api.request("POST", "/api/fleet/cordon", R"({"node":"pi"})", auth);
    auto grant = async::Task::spawn(ex, [&]() -> boost::asio::awaitable<void> {
      answer(granted, co_await create_grant(api.state, grant_request, {}));
    });
    // Bounded waits that end as soon as their condition holds.
    auto until = [&](std::function<bool()> cond) -> boost::asio::awaitable<bool> {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!cond() && std::chrono::steady_clock::now() < deadline) {
        boost::asio::steady_timer pause(ex, std::chrono::milliseconds(5));
        co_await pause.async_wait(boost::asio::use_awaitable);
      }
      co_return cond();
    };
    EXPECT_TRUE(co_await until([&] { return writes.load() == 1; }));
    auto cordon = async::Task::spawn(ex, [&]() -> boost::asio::awaitable<void> {
      answer(cordoned, co_await claim::post_cordon(api.state, cordon_request, {}));
    });
    // The first save is held: the loop and the lock still serve.
    api.clock->advance(3'000);
    beat_taken = fleet::handle_frame(*api.hub, *api.clock, pi, R"({"m":"beat"})");
    auto list_request = api.request("GET", "/api/fleet/nodes", {}, auth);
    answer(listed, co_await line::list_nodes(api.state, list_request, {}));
    EXPECT_EQ(granted.status, 0u);
    EXPECT_EQ(writes.load(), 1);  // the cordon waits its turn
    write_may_end.set_value();
    co_await grant.join();
    co_await cordon.join();
  });
  EXPECT_TRUE(beat_taken);
  EXPECT_EQ(listed.status, 200u);
  EXPECT_EQ(json::parse(listed.body)->get("nodes").at(0).get("beat_ms"), json::Value(FleetApi::kStart + 3'000));
  EXPECT_EQ(granted.status, 200u) << granted.body;
  EXPECT_EQ(cordoned.status, 200u) << cordoned.body;
  EXPECT_EQ(writes.load(), 2);
  held.reset();
  auto saved = fleet::JsonFleetState(path).load();
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->grants.contains("kim"));
  EXPECT_EQ(saved->held.at("pi"), std::vector<std::string>{"cordon"});
}

}  // namespace
}  // namespace tavrel::adapters::http_fleet::admin
