// Fleet administration through the whole layer stack: an HQ operator of the console (an `ops` user with a
// committed console-user token, on the vectors' clock) enrols and drains a node from outside this machine; the
// access guard opens the fleet routes with its internal header and records both requests in the console audit.
#include <gtest/gtest.h>

#include "adapters/api/api.hpp"
#include "adapters/audit/console.hpp"
#include "adapters/fleet/audit_log.hpp"
#include "adapters/fleet/hub.hpp"
#include "adapters/http/identity_test_support.hpp"
#include "adapters/http/signed_tokens.hpp"
#include "adapters/http/test_util.hpp"
#include "support/async/async_clock.hpp"
#include "support/env_table.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::adapters::http_api {
namespace {

using tavrel::testing::make_request;
using tavrel::testing::run_coro;
using tavrel::testing::vector_token;

TEST(FleetAdminStack, AnOpsUserEnrolsAndDrainsThroughTheInternalHeader) {
  tavrel::testing::TempDir dir;
  const std::int64_t now = tavrel::testing::vectors_now() * 1000 + 42;
  auto clock = std::make_shared<async::ManualClock>(now);
  ApiState state(clock);
  state.hub_token = "hub-token-of-the-stack-test";
  state.identity = std::make_shared<token_guard::FixedIdentity>(tavrel::testing::vectors_identity());
  state.console_audit = audit::ConsoleAudit::open(dir.path());
  state.fleet = std::make_shared<fleet::FleetHub>(nullptr, domain::fleet::FleetState{});
  state.fleet_audit = std::make_shared<fleet::AuditLog>(dir / "fleet-audit.jsonl", clock);
  state.fleet_audit_path = state.fleet_audit->path();
  state.denials = state.fleet_audit;
  state.data_dir = dir.path();
  state.env = tavrel::testing::env_table({});
  auto hub = state.fleet;
  auto audit_log = state.fleet_audit;
  auto console = state.console_audit;
  auto service = build_router(std::move(state));

  const std::string ops = "Bearer " + vector_token("console_ops");
  auto send = [&](std::string method, std::string path, std::string body) {
    auto req = make_request(std::move(method), std::move(path),
                            {{"authorization", ops}, {"cf-connecting-ip", "198.51.100.7"},
                             {"content-type", "application/json"}},
                            std::move(body));
    return run_coro(service->serve(req));
  };
  auto enrolled = send("POST", "/api/fleet/fabric", R"({"node":"hq-pi","os":"linux"})");
  ASSERT_EQ(enrolled.status, 200u) << enrolled.body.bytes();
  auto drained = send("POST", "/api/fleet/drain", R"({"node":"hq-pi"})");
  ASSERT_EQ(drained.status, 200u) << drained.body.bytes();
  EXPECT_EQ(std::string(drained.body.bytes()), R"({"drained":true,"held":["drain"],"inflight":0,"node":"hq-pi"})");

  std::vector<std::string> acts;
  std::string text = tavrel::testing::read_file(audit_log->path());
  for (std::size_t start = 0; start < text.size();) {
    auto end = text.find('\n', start);
    auto line = json::parse(text.substr(start, end - start)).value();
    acts.push_back(line.get("verb").as_string());
    EXPECT_EQ(line.get("ts"), json::Value(static_cast<long long>(now)));
    start = end + 1;
  }
  EXPECT_EQ(acts, (std::vector<std::string>{"enroll", "drain"}));
  EXPECT_TRUE(hub->lock_state()->fleet.fabric.contains("hq-pi"));

  auto listed = console->list(10);
  EXPECT_EQ(listed.get("intact"), json::Value(true));
  ASSERT_EQ(listed.get("items").size(), 2u);
  for (const auto& item : listed.get("items").as_array()) {
    EXPECT_EQ(item.get("status"), json::Value(200));
    EXPECT_EQ(item.get("role"), json::Value("ops"));
  }
}

}  // namespace
}  // namespace tavrel::adapters::http_api
