#include "adapters/api/fleet/claim_routes.hpp"

#include <gtest/gtest.h>

#include "adapters/api/fleet/fleet_api_fixture.hpp"
#include "adapters/api/fleet/line_routes.hpp"

namespace tavrel::adapters::http_fleet::claim {
namespace {

using testing::FleetApi;
using testing::FleetAnswer;

struct ClaimRoutes : ::testing::Test {
  FleetApi api;
  FleetAnswer post(FleetApi::Handler h, const std::string& path, const std::string& body,
                   std::map<std::string, std::string> headers = {}) {
    return api.run(h, api.request("POST", path, body, std::move(headers)));
  }
  FleetAnswer get(FleetApi::Handler h, const std::string& target) { return api.run(h, api.request("GET", target)); }
};

TEST_F(ClaimRoutes, TakeRenewReleaseAndTheTurnQueue) {
  api.attach(R"({"node":"pi","os":"linux"})");
  auto take = post(post_claim, "/api/fleet/claim", R"({"node":"pi","ttl_s":30})", {{"x-fleet-session", " s1 "}, {"x-fleet-who", "kim"}});
  ASSERT_EQ(take.status, 200u) << take.body;
  EXPECT_EQ(take.body,
            R"({"claim":{"auto":false,"left_s":30,"session":"s1","since_ms":1700000000000,"who":"kim"},"node":"pi","released":false,"session":"s1"})");

  // Another session is turned away at its deadline and leaves no queue entry behind.
  auto busy = post(post_claim, "/api/fleet/claim", R"({"node":"pi","session":"second-session"})", {{"x-fleet-who", "lee"}});
  EXPECT_EQ(busy.status, 423u);
  EXPECT_EQ(busy.json.get("error"),
            json::Value("pi: 다른 세션(s1 · kim)이 점유 중입니다 — 30초 뒤 풀림(wait_s 로 차례 기다리기, force 로 빼앗기)"));
  EXPECT_TRUE(api.hub->lock_state()->turn_queues.empty());

  // The holder renews (keeping since_ms); a force takes it over; a release removes it.
  api.clock->advance(10'000);
  auto renew = post(post_claim, "/api/fleet/claim", R"({"node":"pi","session":"s1"})");
  EXPECT_EQ(renew.json.get("claim").get("since_ms"), json::Value(FleetApi::kStart));
  EXPECT_EQ(renew.json.get("claim").get("left_s"), json::Value(120));
  EXPECT_EQ(post(post_claim, "/api/fleet/claim", R"({"node":"pi","session":"s2","force":true})").status, 200u);
  auto release = post(post_claim, "/api/fleet/claim", R"({"node":"pi","session":"s2","release":true})");
  EXPECT_EQ(release.body, R"({"claim":null,"node":"pi","released":true,"session":"s2"})");
  EXPECT_TRUE(api.hub->lock_state()->claims.empty());

  // A session waiting its turn holds others off even without a claim.
  api.hub->lock_state()->turn_queues["pi"] = {{"waiting", FleetApi::kStart}};
  auto queued = post(post_claim, "/api/fleet/claim", R"({"node":"pi","session":"s3"})");
  EXPECT_EQ(queued.status, 423u);
  EXPECT_NE(queued.body.find("waiting · 차례 대기"), std::string::npos) << queued.body;

  auto lines = api.audit_lines();
  ASSERT_EQ(lines.size(), 4u);  // take, renew, force, release; the refusals write nothing
  EXPECT_EQ(json::write(lines[0]),
            R"({"force":false,"node":"pi","ok":true,"status":"answer","ts":1700000000000,"verb":"claim","what":"s1","who":"kim"})");
  EXPECT_EQ(lines[3].get("verb"), json::Value("release"));
}

TEST_F(ClaimRoutes, ClaimRefusals) {
  EXPECT_EQ(post(post_claim, "/api/fleet/claim", R"({"node":"pi"})").json.get("error"),
            json::Value("세션 이름이 필요합니다(session 또는 X-Fleet-Session — CLI 는 TAVREL_SESSION)"));
  EXPECT_EQ(post(post_claim, "/api/fleet/claim", R"({"node":"pi","session":"s"})").json.get("error"),
            json::Value("pi: 이런 노드는 없습니다(본 적 없는 이름)"));
}

// ttl_s is an unsigned number: a negative one or one past 64 bits is refused; 0 to 5 s and values of 2^63 and
// above (which count as negative) give 5 s; more than an hour gives an hour.
TEST_F(ClaimRoutes, TtlIsAnUnsignedNumberClampedToFiveSecondsAndAnHour) {
  api.attach(R"({"node":"pi","os":"linux"})");
  struct Case {
    const char* ttl;
    unsigned status;
    std::int64_t ttl_ms;  // of the stored claim, when taken
  };
  const Case cases[] = {
      {"-7", 422, 0},
      {"0", 200, 5'000},
      {"5", 200, 5'000},
      {"6", 200, 6'000},
      {"30", 200, 30'000},
      {"3600", 200, 3'600'000},
      {"3601", 200, 3'600'000},
      {"9223372036854775807", 200, 3'600'000},
      {"9223372036854775808", 200, 5'000},
      {"18446744073709551615", 200, 5'000},
      {"18446744073709551616", 422, 0},
      {"1e3", 422, 0},
      {"\"30\"", 422, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ttl);
    api.hub->lock_state()->claims.clear();
    auto take = post(post_claim, "/api/fleet/claim", std::string(R"({"node":"pi","session":"s","ttl_s":)") + c.ttl + "}");
    EXPECT_EQ(take.status, c.status) << take.body;
    auto state = api.hub->lock_state();
    auto claim = state->claims.find("pi");
    if (c.status != 200) {
      EXPECT_EQ(claim, state->claims.end());
      continue;
    }
    ASSERT_NE(claim, state->claims.end());
    EXPECT_EQ(claim->second.ttl_ms, c.ttl_ms);
    EXPECT_EQ(claim->second.until_ms, FleetApi::kStart + c.ttl_ms);
  }
}

TEST_F(ClaimRoutes, ListDropsLapsedClaims) {
  {
    auto s = api.hub->lock_state();
    s->claims["b"] = domain::fleet::Claim::make("s", "w", 10, FleetApi::kStart);
    s->claims["a"] = domain::fleet::Claim::make("s", "w", 100, FleetApi::kStart);
  }
  api.clock->advance(10'000);
  EXPECT_EQ(get(list_claims, "/api/fleet/claim").body,
            R"({"claims":[{"auto":false,"left_s":90,"node":"a","session":"s","since_ms":1700000000000,"who":"w"}]})");
  EXPECT_FALSE(api.hub->lock_state()->claims.contains("b"));
}

TEST_F(ClaimRoutes, CordonSetsAndClearsHeldTaints) {
  api.attach(R"({"node":"pi","os":"linux"})");
  EXPECT_EQ(post(post_cordon, "/api/fleet/cordon", R"({"node":"pi"})").body, R"({"held":["cordon"],"node":"pi"})");
  EXPECT_EQ(post(post_cordon, "/api/fleet/cordon", R"({"node":"pi","taint":"drain"})").body, R"({"held":["cordon","drain"],"node":"pi"})");
  EXPECT_EQ(post(post_cordon, "/api/fleet/cordon", R"({"node":"pi"})").body, R"({"held":["drain","cordon"],"node":"pi"})");
  EXPECT_EQ(post(post_cordon, "/api/fleet/cordon", R"(["pi","drain",false])").body, R"({"held":["cordon"],"node":"pi"})");
  EXPECT_EQ(api.hub->lock_state()->nodes.at("pi").held, std::vector<std::string>{"cordon"});
  EXPECT_EQ(api.audit_lines().back().get("what"), json::Value::object({{"on", false}, {"taint", "drain"}}));
  EXPECT_EQ(post(post_cordon, "/api/fleet/cordon", R"({"node":"ghost"})").json.get("error"), json::Value("ghost: 그런 노드가 없습니다"));
}

TEST_F(ClaimRoutes, AuditRouteCapsTheCount) {
  std::string text;
  for (int i = 0; i < 1200; ++i) text += "{\"n\":" + std::to_string(i) + "}\n";
  testing::write_file(api.audit->path(), text);
  EXPECT_EQ(get(list_audit, "/api/fleet/audit?n=5000").json.get("entries").size(), 1000u);
  EXPECT_EQ(get(list_audit, "/api/fleet/audit").json.get("entries").size(), 50u);
  EXPECT_EQ(get(list_audit, "/api/fleet/audit?n=x").status, 400u);
}

// A crash or a full disk cut the last line short: the next entries start on lines of their own and are all listed.
TEST_F(ClaimRoutes, EntriesAfterATornLastLineAreAllListed) {
  testing::write_file(api.audit->path(), "{\"node\":\"pi\",\"n\":1}\n{\"node\":\"pi\",\"n\":");
  api.audit->append(json::Value::object({{"node", "pi"}, {"n", 2}}));
  api.audit->append(json::Value::object({{"node", "pi"}, {"n", 3}}));
  const auto entries = get(list_audit, "/api/fleet/audit").json.get("entries").as_array();
  std::vector<json::Value> numbers;
  for (const auto& e : entries) numbers.push_back(e.get("n"));
  EXPECT_EQ(numbers, (std::vector<json::Value>{json::Value(1), json::Value(2), json::Value(3)}));
}

TEST_F(ClaimRoutes, NodeListAndStatusBoard) {
  api.attach(R"({"node":"ipad","os":"iPadOS"})");
  auto gone = api.attach(R"({"node":"old","os":"linux"})");
  adapters::fleet::end_line(*api.hub, *api.clock, gone);
  {
    auto s = api.hub->lock_state();
    s->fleet.labels["macmini"] = {{"name", "맥미니"}, {"order", "+5"}};
    s->fleet.fabric["macmini"] = domain::fleet::FabricEntry{"h", "macos", 1};
    s->fleet.labels["gone"] = {{"name", "옛"}};
    s->fleet.removed = {"gone"};
    s->claims["ipad"] = domain::fleet::Claim::make("s", "w", 60, FleetApi::kStart);
  }
  api.clock->advance(10'000);
  auto nodes = get(line::list_nodes, "/api/fleet/nodes");
  const auto& items = nodes.json.get("nodes").as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].get("node"), json::Value("ipad"));
  EXPECT_EQ(items[0].get("reachable"), json::Value(true));
  EXPECT_EQ(items[0].get("claim").get("left_s"), json::Value(50));
  EXPECT_EQ(items[1].get("reachable"), json::Value(false));
  EXPECT_FALSE(items[1].contains("claim"));

  EXPECT_EQ(get(line::fleet_status, "/api/fleet/status").body,
            R"({"nodes":[{"name":"아이패드","node":"ipad","order":60,"os":"ipados","up":true},)"
            R"({"name":"맥미니","node":"macmini","order":5,"os":"macos","up":false},{"node":"old","os":"linux","up":false}],)"
            R"("removed":["gone"]})");

  // More than a day down: off the board at once, forgotten by the next node list.
  api.clock->advance(86'400'000);
  EXPECT_EQ(get(line::fleet_status, "/api/fleet/status").body.find("\"old\""), std::string::npos);
  get(line::list_nodes, "/api/fleet/nodes");
  EXPECT_FALSE(api.hub->lock_state()->nodes.contains("old"));
}

TEST(FleetStatusEntry, OrderLabel) {
  for (auto [order, expect] : std::vector<std::pair<std::string, std::optional<long long>>>{
           {"10", 10}, {"+5", 5}, {"-3", -3}, {"", std::nullopt}, {"-", std::nullopt}, {"x1", std::nullopt},
           {"1.5", std::nullopt}, {"12345678901234567890", std::nullopt}}) {
    auto v = line::status_entry("n", "", false, {{"order", order}});
    if (expect) {
      EXPECT_EQ(v.get("order"), json::Value(*expect)) << order;
    } else {
      EXPECT_FALSE(v.contains("order")) << order;
    }
  }
}

}  // namespace
}  // namespace tavrel::adapters::http_fleet::claim
