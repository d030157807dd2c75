#include "adapters/api/fleet/auth.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/api/access/tokens.hpp"
#include "adapters/api/fleet/fleet_api_fixture.hpp"
#include "adapters/api/fleet/line_routes.hpp"
#include "support/core/crypto.hpp"
#include "support/log_capture.hpp"

namespace tavrel::adapters::http_fleet::auth {
namespace {

using testing::FleetApi;

struct Gate {
  const char* name;
  std::optional<std::string> hub_token;
  std::optional<std::string> op_key_file;  // content of fleet-op.key; none: no file
  std::optional<std::string> remote;       // TAVREL_FLEET_REMOTE
  std::map<std::string, std::string> headers;
  unsigned expect;                         // 0: passes
  const char* denial;                      // the "why" of the denial line; nullptr: none
};

// The audit log's lines: the verbs of the others in order, how many denial and count lines there are, and the
// denials they account for (one each, or a count line's "folded").
struct AuditTally {
  std::vector<std::string> acts;
  std::size_t denial_lines = 0;
  std::uint64_t accounted = 0;
};

AuditTally tally_of(const FleetApi& api) {
  AuditTally tally;
  for (const json::Value& line : api.audit_lines()) {
    if (line.get("verb") != json::Value("denied")) {
      tally.acts.push_back(line.get("verb").as_string());
      continue;
    }
    ++tally.denial_lines;
    const json::Value& folded = line.get("what").get("folded");
    tally.accounted += folded.is_null() ? 1 : *folded.as_u64();
  }
  return tally;
}

TEST(FleetGates, OperatorRoutes) {
  const auto access = std::make_shared<const http_api::AccessSettings>();
  const std::string secret = access->hq_ops_secret;
  std::string upper = secret;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Gate> cases = {
      {"local, open hub, no key file", std::nullopt, std::nullopt, std::nullopt, {}, 0, nullptr},
      {"tunnel", std::nullopt, std::nullopt, std::nullopt, {{"cf-connecting-ip", "9.9.9.9"}}, 403, "터널로 온 조작"},
      {"LAN peer without tunnel header", std::nullopt, std::nullopt, std::nullopt, {{"peer", "192.168.0.7"}}, 403,
       "터널로 온 조작"},
      {"tunnel with remote on", std::nullopt, std::nullopt, "1", {{"cf-connecting-ip", "9.9.9.9"}}, 0, nullptr},
      {"tunnel with remote true", std::nullopt, std::nullopt, "true", {{"cf-connecting-ip", "9.9.9.9"}}, 403,
       "터널로 온 조작"},
      {"tunnel with HQ-ops secret", std::nullopt, std::nullopt, std::nullopt,
       {{"cf-connecting-ip", "9.9.9.9"}, {"x-tavrel-hq-ops", secret}}, 0, nullptr},
      {"tunnel with the secret in capitals", std::nullopt, std::nullopt, std::nullopt,
       {{"cf-connecting-ip", "9.9.9.9"}, {"x-tavrel-hq-ops", upper}}, 403, "터널로 온 조작"},
      {"key file, bare key", std::nullopt, " k-1 \n", std::nullopt, {{"authorization", "Bearer k-1"}}, 0, nullptr},
      {"key file, two spaces", std::nullopt, " k-1 \n", std::nullopt, {{"authorization", "Bearer  k-1"}}, 401,
       "조작 열쇠 불일치"},
      {"key file, lower-case bearer", std::nullopt, "k-1", std::nullopt, {{"authorization", "bearer k-1"}}, 401,
       "조작 열쇠 불일치"},
      {"key file, hub token is not enough", "hub", "k-1", std::nullopt, {{"authorization", "Bearer hub"}}, 401,
       "조작 열쇠 불일치"},
      {"blank key file falls back to the hub token", "hub", " \n", std::nullopt, {{"authorization", "Bearer hub"}}, 0,
       nullptr},
      {"hub token missing", "hub", std::nullopt, std::nullopt, {}, 401, "조작 열쇠 불일치"},
  };
  for (const auto& c : cases) {
    FleetApi api;
    api.state.access = access;
    api.state.hub_token = c.hub_token;
    if (c.op_key_file) testing::write_file(api.dir / "fleet-op.key", *c.op_key_file);
    if (c.remote) api.set_env("TAVREL_FLEET_REMOTE", *c.remote);
    auto req = api.request("GET", "/api/fleet/nodes", {}, c.headers);
    auto answer = api.run(line::list_nodes, std::move(req));
    EXPECT_EQ(answer.status, c.expect ? c.expect : 200u) << c.name << ": " << answer.body;
    auto lines = api.audit_lines();
    if (!c.denial) {
      EXPECT_TRUE(lines.empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines.back().get("what").get("why"), json::Value(c.denial)) << c.name;
    EXPECT_EQ(lines.back().get("status"), json::Value("denied")) << c.name;
  }
}

TEST(FleetGates, TunnelDenialNamesTheClientAndNoAuditPathWritesNothing) {
  FleetApi api;
  auto answer = api.run(line::list_nodes, api.request("GET", "/api/fleet/nodes", {}, {{"cf-connecting-ip", "203.0.113.5"}}));
  EXPECT_EQ(answer.json, json::Value::object({{"error", std::string(kRemoteRefused)}}));
  ASSERT_EQ(api.audit_lines().size(), 1u);
  EXPECT_EQ(json::write(api.audit_lines()[0]),
            R"({"node":"-","ok":false,"status":"denied","ts":1700000000000,"verb":"denied","what":{"ip":"203.0.113.5","why":"터널로 온 조작"}})");

  FleetApi bare;
  bare.state.fleet_audit.reset();
  bare.state.fleet_audit_path.reset();
  bare.state.denials.reset();
  EXPECT_EQ(bare.run(line::list_nodes, bare.request("GET", "/api/fleet/nodes", {}, {{"cf-connecting-ip", "1.1.1.1"}})).status, 403u);
  EXPECT_FALSE(std::filesystem::exists(bare.dir / "fleet-audit.jsonl"));
}

// A flood of refused requests, from one address or from thousands, never rotates an act line out of the log nor
// grows it past its size, and logs no more WARN lines than the denial lines it wrote; every denial is in a line of
// its own or in a count line (or still counted for one).
TEST(FleetGates, DenialFloodsNeverPushActLinesOut) {
  testing::LogCapture log;
  FleetApi api;
  api.state.hub_token = "hub";
  const json::Value act = json::Value::object(
      {{"node", "-"}, {"ok", true}, {"status", "answer"}, {"ts", FleetApi::kStart}, {"verb", "grant"},
       {"what", json::Value::object({{"subject", "ci"}})}});
  api.audit->append(act);
  std::uint64_t total = 0;
  // Through the gate, as the tunnel sends them.
  for (int i = 0; i < 50; ++i, ++total) {
    auto answer = api.run(line::list_nodes, api.request("GET", "/api/fleet/nodes", {}, {{"cf-connecting-ip", "9.9.9.9"}}));
    ASSERT_EQ(answer.status, 403u);
  }
  EXPECT_EQ(api.audit_lines().size(), 1u + 5u);
  // The rest through the same recorder: one address within a second, then many over a few minutes.
  http::Request request = api.request("GET", "/api/fleet/nodes");
  for (int i = 0; i < 60'000; ++i, ++total) {
    request.headers.set("cf-connecting-ip", "9.9.9.9");
    http_api::record_denial(api.state, request.headers, "터널로 온 조작");
  }
  for (int i = 0; i < 60'000; ++i, ++total) {
    if (i % 500 == 0) api.clock->advance(1'000);
    request.headers.set("cf-connecting-ip", "10.0." + std::to_string(i % 3000 / 256) + "." + std::to_string(i % 256));
    http_api::record_denial(api.state, request.headers, kOpKeyMismatch);
  }
  // Written off the loop: the act below comes after them.
  api.audit->settle_denials();
  api.clock->advance(adapters::fleet::AuditLog::kDenialWindowMs);
  json::Value later = act;
  later["verb"] = "revoke";
  api.audit->append(later);

  EXPECT_FALSE(std::filesystem::exists(api.audit->rotated_path()));
  EXPECT_LE(std::filesystem::file_size(api.audit->path()), adapters::fleet::AuditLog::kRotateAbove);
  const AuditTally tally = tally_of(api);
  EXPECT_EQ(tally.acts, (std::vector<std::string>{"grant", "revoke"}));
  EXPECT_EQ(tally.accounted + api.audit->folded_unwritten(), total);
  EXPECT_EQ(log.count("fleet: 거부"), tally.denial_lines);
  EXPECT_LT(tally.denial_lines, 20'000u);
}

// An act line ("grant") written on a thread of its own, its write held inside the audit log's lock until release:
// the fixture's log is replaced by one over the same file (with `bounds`) whose first write of a line is held.
class HeldActLine {
 public:
  explicit HeldActLine(FleetApi& api, adapters::fleet::DenialBounds bounds = {}) {
    adapters::fleet::AuditHooks hooks;
    hooks.write_pause = [hold = hold_] {
      if (hold->held.exchange(true)) return;
      hold->reached.set_value();
      hold->released.wait();
    };
    api.audit = std::make_shared<adapters::fleet::AuditLog>(api.audit->path(), api.clock, bounds, std::move(hooks));
    api.state.fleet_audit = api.audit;
    api.state.denials = api.audit;
    act_ = std::thread([log = api.audit] { log->append(json::Value::object({{"verb", "grant"}})); });
  }
  ~HeldActLine() { release(); }
  HeldActLine(const HeldActLine&) = delete;
  HeldActLine& operator=(const HeldActLine&) = delete;

  // Whether the write has come to its hold.
  bool reached() { return reached_.wait_for(std::chrono::seconds(20)) == std::future_status::ready; }
  // Lets the write go on and waits for it.
  void release() {
    if (!act_.joinable()) return;
    hold_->go_on.set_value();
    act_.join();
  }

 private:
  // Shared with the log, which may write after the hold has gone.
  struct Hold {
    std::promise<void> reached;
    std::promise<void> go_on;
    std::shared_future<void> released = go_on.get_future().share();
    std::atomic<bool> held{false};
  };
  std::shared_ptr<Hold> hold_ = std::make_shared<Hold>();
  std::future<void> reached_ = hold_->reached.get_future();
  std::thread act_;
};

// Denials are handed to the blocking pool: refusing callers never waits for the audit file, not behind an act line
// whose write is held, nor for the first denial of the run, which reads the whole file to count the denials already
// in it. Once the write goes on, every denial is written or counted by the usual rule.
TEST(FleetGates, ADenialNeverWaitsForTheAuditFile) {
  FleetApi api;
  testing::write_file(api.audit->path(), std::string(4 * 1024 * 1024, 'x') + "\n");
  HeldActLine held(api);
  ASSERT_TRUE(held.reached());
  constexpr int kDenials = 100;
  auto refusing = std::async(std::launch::async, [&] {
    http::Request request = api.request("GET", "/api/fleet/nodes");
    for (int i = 0; i < kDenials; ++i) {
      request.headers.set("cf-connecting-ip", "9.9.9." + std::to_string(i % 3));
      http_api::record_denial(api.state, request.headers, "터널로 온 조작");
    }
  });
  const bool returned = refusing.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  held.release();
  refusing.wait();
  EXPECT_TRUE(returned) << "refusing waited for the held audit write";
  const AuditTally tally = tally_of(api);
  EXPECT_EQ(tally.acts, std::vector<std::string>{"grant"});
  EXPECT_EQ(tally.denial_lines, 3u * 5u);  // the first five of each address in the minute; the rest still counted
  EXPECT_EQ(tally.accounted + api.audit->folded_unwritten(), static_cast<std::uint64_t>(kDenials));
}

// What waits for the audit file is bounded in bytes too: a caller names its address in a header, as long as the
// header may be, so past the bytes the queue holds a denial joins the "*" count of its minute instead of waiting
// there; every denial is still accounted for.
TEST(FleetGates, DenialsWaitingForTheAuditFileAreBoundedInBytes) {
  FleetApi api;
  // Room in the generation for every line this writes: only the queue's bound decides.
  HeldActLine held(api, adapters::fleet::DenialBounds{5, 1024, 64 * 1024 * 1024});
  ASSERT_TRUE(held.reached());
  constexpr std::size_t kAddress = 32 * 1024;
  // An eighth more than the queue holds, all in one generation of the file.
  constexpr std::size_t kDenials = adapters::fleet::AuditLog::kQueuedDenialBytes / kAddress * 9 / 8;
  static_assert(kDenials * (kAddress + 256) < adapters::fleet::AuditLog::kRotateAbove);
  http::Request request = api.request("GET", "/api/fleet/nodes");
  for (std::size_t i = 0; i < kDenials; ++i) {
    request.headers.set("cf-connecting-ip", std::to_string(i) + std::string(kAddress, 'a'));
    http_api::record_denial(api.state, request.headers, "터널로 온 조작");
  }
  held.release();
  api.audit->settle_denials();
  api.clock->advance(adapters::fleet::AuditLog::kDenialWindowMs);
  api.audit->append(json::Value::object({{"verb", "revoke"}}));  // the minute's count lines come first

  std::size_t own = 0;
  std::uint64_t overflowed = 0;
  for (const json::Value& line : api.audit_lines()) {
    if (line.get("verb") != json::Value("denied")) continue;
    const json::Value& what = line.get("what");
    if (what.get("ip") == json::Value("*")) {
      overflowed += *what.get("folded").as_u64();
    } else {
      EXPECT_TRUE(what.get("folded").is_null());
      ++own;
    }
  }
  EXPECT_GE(own, 1u);
  EXPECT_LE(own, adapters::fleet::AuditLog::kQueuedDenialBytes / kAddress + 1);
  EXPECT_EQ(own + overflowed + api.audit->folded_unwritten(), kDenials);
}

TEST(FleetGates, GrantTokensPassOnlyTheCallGate) {
  FleetApi api;
  api.state.hub_token = "hub";
  domain::fleet_access::Grant grant{"kim", domain::fleet_access::Privilege::view, {"*"}, crypto::sha256_hex("g-token"), 1};
  api.hub->lock_state()->fleet.grants["kim"] = grant;
  auto req = api.request("POST", "/api/fleet/call", {}, {{"authorization", "Bearer g-token"}});
  auto who = authorize_call(api.state, req);
  ASSERT_TRUE(std::holds_alternative<domain::fleet_access::Grant>(who));
  EXPECT_EQ(std::get<domain::fleet_access::Grant>(who), grant);
  EXPECT_TRUE(std::holds_alternative<Operator>(authorize_call(api.state, api.request("POST", "/", {}, {{"authorization", "Bearer hub"}}))));
  auto stranger = authorize_call(api.state, api.request("POST", "/", {}, {{"authorization", "Bearer other"}}));
  ASSERT_TRUE(std::holds_alternative<Refusal>(stranger));
  EXPECT_EQ(std::get<Refusal>(stranger).status, 401u);

  EXPECT_EQ(api.run(line::list_nodes, api.request("GET", "/api/fleet/nodes", {}, {{"authorization", "Bearer g-token"}})).status, 401u);
}

TEST(FleetGates, DeviceKeys) {
  FleetApi api;
  testing::write_file(api.dir / "fleet-keys.json", R"({"pi":"pi-key","mac":"mac-key","empty":""})");
  auto keys = load_fleet_keys(api.state);
  EXPECT_EQ(verify_device_key(keys, *api.hub, "pi-key"), "pi");
  EXPECT_EQ(verify_device_key(keys, *api.hub, ""), std::nullopt);
  EXPECT_EQ(verify_device_key(keys, *api.hub, "nope"), std::nullopt);
  EXPECT_TRUE(keys_file_has(api.state, "mac"));

  // Once enrolled, a node uses its device token, not its keys-file key.
  api.hub->lock_state()->fleet.fabric["pi"] = domain::fleet::FabricEntry{crypto::sha256_hex("pi.token"), "linux", 1};
  EXPECT_EQ(verify_device_key(keys, *api.hub, "pi-key"), std::nullopt);
  EXPECT_EQ(verify_device_key(keys, *api.hub, "pi.token"), "pi");

  // A value that is not text spoils the whole file; TAVREL_FLEET_KEYS names another file.
  testing::write_file(api.dir / "fleet-keys.json", R"({"pi":"pi-key","n":5})");
  EXPECT_TRUE(load_fleet_keys(api.state).empty());
  testing::write_file(api.dir / "other.json", R"({"x":"y"})");
  api.set_env("TAVREL_FLEET_KEYS", (api.dir / "other.json").string());
  EXPECT_EQ(load_fleet_keys(api.state), (std::map<std::string, std::string>{{"x", "y"}}));
}

TEST(FleetGates, LineAttachRoute) {
  const std::map<std::string, std::string> upgrade = {{"connection", "Upgrade"}, {"upgrade", "websocket"},
                                                       {"sec-websocket-version", "13"}, {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  FleetApi api;
  api.state.hub_token = "hub";
  auto with = [&](std::map<std::string, std::string> extra) {
    auto h = upgrade;
    for (auto& [k, v] : extra) h[k] = v;
    return api.run(line::fleet_ws, api.request("GET", "/api/fleet/ws", {}, h));
  };
  EXPECT_EQ(with({{"authorization", "Bearer hub"}}).status, 101u);
  auto tunnel = with({{"cf-connecting-ip", "9.9.9.9"}});
  EXPECT_EQ(tunnel.status, 401u);
  EXPECT_EQ(tunnel.json, json::Value::object({{"error", "기기 열쇠가 필요합니다"}}));
  EXPECT_EQ(api.audit_lines().back().get("what"), json::Value::object({{"ip", "9.9.9.9"}, {"why", "ws: 모르는 열쇠"}}));
  testing::write_file(api.dir / "fleet-keys.json", R"({"pi":"pi-key"})");
  EXPECT_EQ(with({{"cf-connecting-ip", "9.9.9.9"}, {"authorization", "Bearer pi-key"}}).status, 101u);

  auto plain = api.run(line::fleet_ws, api.request("GET", "/api/fleet/ws", {}, {{"authorization", "Bearer hub"}}));
  EXPECT_EQ(plain.status, 400u);
  EXPECT_EQ(plain.body, "Connection header did not include 'upgrade'");
}

// The line's upgrade fields are read as lists, each field that came counted: a token may sit in any of a field's
// values (a proxy that splits or repeats the field), among others separated by commas and blanks, in any ASCII case;
// a token that is only part of a piece, or missing from every value, is refused with the field's reason.
TEST(FleetGates, LineUpgradeFieldsAreListsOverEveryValue) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    Fields fields;
    unsigned status;
    std::string refusal;  // the body of a refusal
  };
  const Fields rest = {{"upgrade", "websocket"}, {"sec-websocket-version", "13"}};
  auto with = [&](Fields fields) {
    for (const auto& f : rest) {
      bool named = false;
      for (const auto& g : fields) named = named || g.first == f.first;
      if (!named) fields.push_back(f);
    }
    return fields;
  };
  const std::string no_upgrade = "Connection header did not include 'upgrade'";
  const std::string no_websocket = "`Upgrade` header did not include 'websocket'";
  const std::string no_version = "`Sec-WebSocket-Version` header did not include '13'";
  const Case cases[] = {
      {"one field", with({{"connection", "Upgrade"}}), 101, ""},
      {"among others, blanks around", with({{"connection", " keep-alive ,\tUPGRADE "}}), 101, ""},
      {"empty pieces", with({{"connection", ",,upgrade,"}}), 101, ""},
      {"in the second of two fields", with({{"connection", "keep-alive"}, {"connection", "upgrade"}}), 101, ""},
      {"upgrade in the second field", with({{"connection", "upgrade"}, {"upgrade", "h2c"}, {"upgrade", "WebSocket"}}),
       101, ""},
      {"version in the second field",
       with({{"connection", "upgrade"}, {"sec-websocket-version", "8"}, {"sec-websocket-version", "7, 13"}}), 101, ""},
      {"in no field", with({{"connection", "keep-alive"}, {"connection", "close"}}), 400, no_upgrade},
      {"part of a piece", with({{"connection", "upgrader"}}), 400, no_upgrade},
      {"blank inside the token", with({{"connection", "keep-alive upgrade"}}), 400, no_upgrade},
      {"an empty field", with({{"connection", ""}}), 400, no_upgrade},
      {"another protocol only", with({{"connection", "upgrade"}, {"upgrade", "h2c, websockets"}}), 400, no_websocket},
      {"another version only", with({{"connection", "upgrade"}, {"sec-websocket-version", "8"},
                                     {"sec-websocket-version", "131"}}),
       400, no_version},
  };
  FleetApi api;
  api.state.hub_token = "hub";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto request = api.request("GET", "/api/fleet/ws", {},
                               {{"authorization", "Bearer hub"}, {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}});
    for (const auto& [name, value] : c.fields) request.headers.add(name, value);
    const auto answer = api.run(line::fleet_ws, std::move(request));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.refusal.empty()) {
      EXPECT_EQ(answer.body, c.refusal);
    }
  }
}

}  // namespace
}  // namespace tavrel::adapters::http_fleet::auth
