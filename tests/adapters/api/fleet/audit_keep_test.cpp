// No caller's rate of calls pushes out the record of what others did: the operator's acts stay listed after a
// grant's flood of calls, failed ones folded as denials are and successful ones rotating the log.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "adapters/api/fleet/admin.hpp"
#include "adapters/api/fleet/call.hpp"
#include "adapters/api/fleet/claim_routes.hpp"
#include "adapters/api/fleet/fleet_api_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::adapters::http_fleet {
namespace {

using testing::FleetApi;
using testing::FleetAnswer;

std::optional<std::string> echo(const json::Value& frame) {
  return json::write(json::Value::object({{"m", "result"}, {"id", frame.get("id")}, {"ok", true}}));
}

// The lines of a JSON-lines file (none when it is not there).
std::vector<json::Value> lines_of(const std::filesystem::path& path) {
  std::vector<json::Value> out;
  if (!std::filesystem::exists(path)) return out;
  const std::string text = testing::read_file(path);
  for (const json::Value& v : fleet::last_entries(text, 1'000'000, std::nullopt)) out.push_back(v);
  return out;
}

struct AuditKeep : ::testing::Test {
  AuditKeep() {
    api.state.hub_token = "hub";
    api.attach(R"({"node":"pi","os":"linux"})", echo);
  }
  FleetAnswer as_owner(FleetApi::Handler handler, std::string method, std::string target, std::string body = {},
                       adapters::http::PathParams params = {}) {
    return api.run(handler, api.request(std::move(method), std::move(target), std::move(body), owner), std::move(params));
  }
  FleetAnswer call_as(const std::string& token, const std::string& body) {
    return api.run(call::post_call, api.request("POST", "/api/fleet/call", body, {{"authorization", "Bearer " + token}}));
  }
  // The lines of the main log (and its rotated generation) of the grant's calls that ended as `status`, and the
  // calls they account for (one each, or a count line's "folded").
  std::pair<std::size_t, std::uint64_t> calls_logged(const std::string& status) {
    std::pair<std::size_t, std::uint64_t> out{0, 0};
    for (const auto& path : {api.audit->rotated_path(), api.audit->path()}) {
      for (const json::Value& line : lines_of(path)) {
        if (line.get("who") != json::Value("grant:viewer") || line.get("status") != json::Value(status)) continue;
        ++out.first;
        const json::Value& folded = line.get("folded");
        out.second += folded.is_null() ? 1 : *folded.as_u64();
      }
    }
    return out;
  }

  FleetApi api;
  std::map<std::string, std::string> owner{{"authorization", "Bearer hub"}};
};

TEST_F(AuditKeep, AGrantsFloodOfCallsLeavesEveryActOfTheOwnerListed) {
  // The owner's acts: an administer grant, the view grant that floods, a cordon and a claim.
  auto admin = as_owner(admin::create_grant, "POST", "/api/fleet/grants",
                        R"({"subject":"ops","privilege":"administer","nodes":["*"]})");
  ASSERT_EQ(admin.status, 200u) << admin.body;
  auto view = as_owner(admin::create_grant, "POST", "/api/fleet/grants", R"({"subject":"viewer","privilege":"view","nodes":["*"]})");
  ASSERT_EQ(view.status, 200u) << view.body;
  const std::string token = view.json.get("token").as_string();
  ASSERT_EQ(as_owner(claim::post_cordon, "POST", "/api/fleet/cordon", R"({"node":"pi"})").status, 200u);
  ASSERT_EQ(as_owner(claim::post_claim, "POST", "/api/fleet/claim", R"({"node":"pi","session":"s1"})").status, 200u);
  ASSERT_EQ(as_owner(claim::post_cordon, "POST", "/api/fleet/cordon", R"({"node":"pi","on":false})").status, 200u);
  const std::vector<json::Value> acts = lines_of(api.audit->path());
  ASSERT_EQ(acts.size(), 5u);

  // Through the route: failed calls of the grant get a few lines a minute, and one count line once it is over.
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(call_as(token, R"({"verb":"read","node":"ghost","wait_s":0})").status, 404u);
  }
  EXPECT_EQ(calls_logged("unknown"), (std::pair<std::size_t, std::uint64_t>{5, 5}));
  const FleetAnswer answered = call_as(token, R"({"verb":"read","node":"pi"})");
  ASSERT_EQ(answered.status, 200u) << answered.body;
  api.clock->advance(fleet::AuditLog::kDenialWindowMs);
  ASSERT_EQ(call_as(token, R"({"verb":"read","node":"ghost","wait_s":0})").status, 404u);
  EXPECT_EQ(calls_logged("unknown"), (std::pair<std::size_t, std::uint64_t>{7, 41}));
  EXPECT_EQ(calls_logged("answer"), (std::pair<std::size_t, std::uint64_t>{1, 1}));

  // Then the flood, as the call service writes its lines: 100,000 failed calls within 25 s and 100,000 answered
  // ones, which rotate the log more than once.
  json::Value failed;
  json::Value succeeded;
  for (const json::Value& line : lines_of(api.audit->path())) {
    if (failed.is_null() && line.get("status") == json::Value("unknown")) failed = line;
    if (line.get("status") == json::Value("answer") && line.get("who") == json::Value("grant:viewer")) succeeded = line;
  }
  ASSERT_FALSE(failed.is_null());
  ASSERT_FALSE(succeeded.is_null());
  api.clock->advance(fleet::AuditLog::kDenialWindowMs);
  for (int i = 0; i < 100'000; ++i) {
    if (i % 4 == 0) api.clock->advance(1);
    failed["ts"] = static_cast<long long>(api.clock->now_ms());
    api.audit->append(failed);
  }
  api.clock->advance(fleet::AuditLog::kDenialWindowMs);
  for (int i = 0; i < 100'000; ++i) {
    succeeded["ts"] = static_cast<long long>(api.clock->now_ms());
    api.audit->append(succeeded);
    // Once the first line after the minute has written the flood's count line: a handful of lines for them all.
    if (i == 0) {
      EXPECT_EQ(calls_logged("unknown"), (std::pair<std::size_t, std::uint64_t>{7 + 6, 41 + 100'000}));
    }
  }
  EXPECT_TRUE(std::filesystem::exists(api.audit->rotated_path()));
  EXPECT_EQ(calls_logged("unknown").first, 0u) << "rotated out by the answered calls";

  // Every act is still listed: in the log of the acts, which the calls never rotate.
  auto listed = api.run(claim::list_audit, api.request("GET", "/api/fleet/audit?acts=true&n=1000", {}, owner));
  ASSERT_EQ(listed.status, 200u) << listed.body;
  EXPECT_EQ(listed.json.get("entries"), json::Value(json::Array(acts.begin(), acts.end())));
  // The plain listing still gives the last lines of the whole log.
  auto last = api.run(claim::list_audit, api.request("GET", "/api/fleet/audit?n=3", {}, owner));
  ASSERT_EQ(last.json.get("entries").size(), 3u);
  EXPECT_EQ(last.json.get("entries").as_array().back().get("status"), json::Value("answer"));
}

}  // namespace
}  // namespace tavrel::adapters::http_fleet
