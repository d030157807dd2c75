// The access guard inside the real layer stack: console users held to their role's routes, the internal HQ-ops
// header, and the console audit file, on the vectors' clock.
#include <gtest/gtest.h>

#include <map>

#include "adapters/api/api.hpp"
#include "adapters/api/fleet/auth.hpp"
#include "adapters/api/guard.hpp"
#include "adapters/audit/console.hpp"
#include "adapters/http/identity_test_support.hpp"
#include "adapters/http/own_user.hpp"
#include "adapters/http/signed_tokens.hpp"
#include "adapters/http/test_util.hpp"

namespace tavrel::adapters::http_api {
namespace {

using tavrel::testing::make_request;
using tavrel::testing::run_coro;
using tavrel::testing::vector_token;
using token_guard::TokenRefusal;

constexpr std::string_view kHub = "hub-token-of-the-guard-tests";

class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::int64_t ms) : ms_(ms) {}
  std::int64_t now_ms() const override { return ms_; }

 private:
  std::int64_t ms_;
};

// What a handler saw of a request.
struct Seen {
  std::string route;
  std::optional<std::string> hq_ops;
  std::optional<domain::console::User> user;
};

class GuardedStack : public ::testing::Test {
 protected:
  GuardedStack() {
    state.hub_token = std::string(kHub);
    state.identity = std::make_shared<token_guard::FixedIdentity>(tavrel::testing::vectors_identity());
    state.console_audit = audit::ConsoleAudit::open(dir.path());
    state.env = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
  }

  // One request through CORS, compression, the guard and a probe route table.
  http::Response call(std::string method, const std::string& target,
                      std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
    auto shared = std::make_shared<const ApiState>(state);
    http::Router router;
    for (auto [m, path] : std::initializer_list<std::pair<const char*, const char*>>{
             {"GET", "/api/health"},
             {"GET", "/api/threads"},
             {"POST", "/api/threads"},
             {"GET", "/api/threads/{id}/search"},
             {"GET", "/api/attachments/{id}"},
             {"GET", "/api/console/files"},
             {"GET", "/api/console/audit"},
             {"GET", "/api/profile"},
             {"DELETE", "/api/fleet/nodes/{node}"}}) {
      std::string route = std::string(m) + " " + path;
      router.add(m, path, [this, route](http::Request& r, const http::PathParams&) -> boost::asio::awaitable<http::Response> {
        Seen s{route, std::nullopt, std::nullopt};
        if (auto h = r.headers.get("x-tavrel-hq-ops")) s.hq_ops = std::string(*h);
        if (const auto* u = console_user_of(r)) s.user = *u;
        seen.push_back(std::move(s));
        co_return http::json_answer(200, "{}");
      });
    }
    http::Stack stack(std::move(router), http::CorsPolicy::parse(""), access_guard(shared));
    auto req = make_request(std::move(method), target, headers);
    return run_coro(stack.serve(req));
  }

  static std::pair<std::string, std::string> bearer(const std::string& token_name) {
    return {"authorization", "Bearer " + vector_token(token_name)};
  }

  // The statuses of the audit entries, oldest first; and whether the chain holds.
  std::vector<int> audited() const {
    auto listed = state.console_audit->list(1000);
    EXPECT_TRUE(listed.get("intact").as_bool());
    std::vector<int> out;
    for (const auto& item : listed.get("items").as_array()) out.insert(out.begin(), static_cast<int>(*item.get("status").as_i64()));
    return out;
  }

  tavrel::testing::TempDir dir;
  ApiState state{std::make_shared<FixedClock>(tavrel::testing::vectors_now() * 1000 + 42)};
  std::map<std::string, std::string> env;
  std::vector<Seen> seen;
};

TEST_F(GuardedStack, EachRoleReachesOnlyItsRoutesAndEveryRequestIsAudited) {
  struct Request {
    std::string method;
    std::string target;
    std::string allowed;  // o(wner) s(taff) u (support) p (ops)
    unsigned passed;      // the status when the guard lets it through
  };
  const std::vector<Request> requests = {
      {"GET", "/api/threads", "osup", 200},
      {"POST", "/api/threads", "", 0},
      {"HEAD", "/api/threads/t1/search", "osup", 200},
      {"HEAD", "/api/health", "osup", 200},
      {"GET", "/api/attachments/a1", "os", 200},
      {"GET", "/api/console/files", "os", 200},
      {"GET", "/api/console/audit", "o", 200},
      {"GET", "/api/threads/", "osup", 404},  // the role table allows it; the router knows no such path
      {"GET", "/api/profile", "", 0},         // a route the table does not list
      {"GET", "/api/nowhere", "", 0},         // unknown to the router as well: still 403, never 404
      {"GET", "/api//threads", "", 0},
  };
  struct Role {
    std::string token;
    char letter;
    domain::console::Role role;
  };
  const std::vector<Role> roles = {{"console", 'o', domain::console::Role::owner},
                                   {"console_staff", 's', domain::console::Role::staff},
                                   {"console_support", 'u', domain::console::Role::support},
                                   {"console_ops", 'p', domain::console::Role::ops}};
  std::vector<int> expected_audit;
  for (const auto& [token, letter, role] : roles) {
    for (const auto& r : requests) {
      SCOPED_TRACE(r.method + " " + r.target + " with " + token);
      seen.clear();
      auto res = call(r.method, r.target, {bearer(token)});
      const bool allowed = r.allowed.find(letter) != std::string::npos;
      if (allowed) {
        EXPECT_EQ(res.status, r.passed);
        EXPECT_EQ(seen.size(), r.passed == 200 ? 1u : 0u);
        if (!seen.empty()) {
          ASSERT_TRUE(seen[0].user);
          EXPECT_EQ(seen[0].user->role, role);
        }
      } else {
        EXPECT_EQ(res.status, 403u);
        if (r.method != "HEAD") {
          EXPECT_EQ(res.body.bytes(), R"({"error":"이 역할로는 열 수 없는 화면입니다"})");
        }
        EXPECT_TRUE(seen.empty());
      }
      expected_audit.push_back(allowed ? static_cast<int>(r.passed) : 403);
    }
  }
  EXPECT_EQ(audited(), expected_audit);
}

TEST_F(GuardedStack, OpsUsersOpenTheFleetRoutesThroughTheInternalHeaderUnlessSwitchedOff) {
  auto res = call("DELETE", "/api/fleet/nodes/n1", {bearer("console_ops")});
  EXPECT_EQ(res.status, 200u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].hq_ops, state.access->hq_ops_secret);

  env["TAVREL_HQ_OPS"] = "false";
  seen.clear();
  EXPECT_EQ(call("DELETE", "/api/fleet/nodes/n1", {bearer("console_ops")}).status, 200u);
  EXPECT_EQ(seen.size(), 1u);

  env["TAVREL_HQ_OPS"] = "0";
  seen.clear();
  res = call("DELETE", "/api/fleet/nodes/n1", {bearer("console_ops")});
  EXPECT_EQ(res.status, 403u);
  EXPECT_EQ(res.body.bytes(), R"x({"error":"이 허브는 본사 원격 점검을 꺼 두었습니다(TAVREL_HQ_OPS=0)"})x");
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(audited(), (std::vector<int>{200, 200, 403}));
}

TEST_F(GuardedStack, AClientsInternalHeaderNeverReachesAHandler) {
  const std::pair<std::string, std::string> forged = {"x-tavrel-hq-ops", state.access->hq_ops_secret};
  call("GET", "/api/threads", {forged, {"authorization", "Bearer " + std::string(kHub)}});
  call("GET", "/api/threads", {forged, bearer("console")});
  call("GET", "/api/threads", {forged, bearer("device")});
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) EXPECT_EQ(s.hq_ops, std::nullopt);
}

TEST_F(GuardedStack, AConsoleTokenInTheQueryIsHeldToTheRoleTableLikeABearerOne) {
  auto refused = call("POST", "/api/threads?token=" + vector_token("console_support"));
  EXPECT_EQ(refused.status, 403u);
  call("GET", "/api/threads?limit=5&token=" + vector_token("console_support"));
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].user);
  EXPECT_EQ(seen[0].user->id, "u-3");
  EXPECT_EQ(audited(), (std::vector<int>{403, 200}));
}

TEST_F(GuardedStack, RefusedTokensAreAnsweredAndLeaveNoEntry) {
  struct Case {
    std::string token;
    TokenRefusal refusal;
  };
  for (const auto& c : std::vector<Case>{{"console_exp_now", TokenRefusal::expired},
                                         {"console_other_tenant", TokenRefusal::other_tenant},
                                         {"console_role_capital", TokenRefusal::unknown_role},
                                         {"console_kind_absent", TokenRefusal::not_console_user},
                                         {"console_lifetime_901", TokenRefusal::lifetime_too_long}}) {
    SCOPED_TRACE(c.token);
    auto res = call("GET", "/api/threads", {bearer(c.token)});
    EXPECT_EQ(res.status, 401u);
    EXPECT_EQ(res.body.bytes(), R"({"error":")" + std::string(token_guard::refusal_text(c.refusal)) + "\"}");
  }
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / std::string(audit::kConsoleAuditFile)));
}

TEST_F(GuardedStack, OtherTokensPassUntouchedToTheHandlersCheck) {
  call("POST", "/api/threads", {bearer("device")});                // a device token is no console user
  call("POST", "/api/threads", {bearer("console_other_issuer")});  // nor is another issuer's console token
  state.identity.reset();
  call("POST", "/api/threads", {bearer("console")});  // without an identity nothing is looked at
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) EXPECT_EQ(s.user, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / std::string(audit::kConsoleAuditFile)));
}

TEST_F(GuardedStack, ADisconnectedHubRefusesConsoleUsersButLetsDevicesThrough) {
  state.identity = std::make_shared<token_guard::FixedIdentity>(
      tavrel::testing::vectors_identity(R"({"tenant":"acme","disconnected_at":1})"));
  auto res = call("GET", "/api/threads", {bearer("console")});
  EXPECT_EQ(res.status, 401u);
  EXPECT_EQ(res.body.bytes(), R"({"error":")" + std::string(token_guard::refusal_text(TokenRefusal::disconnected)) + "\"}");
  EXPECT_TRUE(seen.empty());
  call("GET", "/api/threads", {bearer("device")});
  EXPECT_EQ(seen.size(), 1u);
}

// The head check of a route refuses exactly what the guard and the route's own check would, with the same answer,
// so that moving the check before the body changes nothing but when it happens.
TEST_F(GuardedStack, TheHeadCheckAnswersWhatTheGuardAndTheHandlerWould) {
  auto shared = std::make_shared<const ApiState>(state);
  http::Router router;
  router.add("POST", "/api/threads",
             [shared](http::Request& r, const http::PathParams&) -> boost::asio::awaitable<http::Response> {
               if (auto ok = require_token(*shared, r.headers, std::nullopt); !ok) co_return error_answer(ok.error());
               co_return http::json_answer(200, "{}");
             });
  http::Stack stack(std::move(router), http::CorsPolicy::parse(""), access_guard(shared));
  const auto check = head_check(shared, HeadRule::hub_token);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // A console user of this hub passes the head check: the role table and the audit line come once the request
  // is in, as before (here the owner may not POST /api/threads: 403 then).
  const std::string console_user = "a console user";
  const std::vector<std::pair<std::string, Headers>> cases = {
      {"no credential", {}},
      {"the hub token", {{"authorization", "Bearer " + std::string(kHub)}}},
      {"a wrong token", {{"authorization", "Bearer not-the-hub-token"}}},
      {"the hub token in the query only", {}},
      {"a device token", {bearer("device")}},
      {"a console user", {bearer("console")}},
      {"an expired console user", {bearer("console_exp_now")}},
      {"another issuer's console user", {bearer("console_other_issuer")}},
  };
  int refusals = 0;
  for (const auto& [name, headers] : cases) {
    SCOPED_TRACE(name);
    auto make = [&] {
      auto r = make_request("POST", name == "the hub token in the query only" ? "/api/threads?token=" + std::string(kHub)
                                                                               : "/api/threads");
      for (const auto& [k, v] : headers) r.headers.add(k, v);
      r.body = "{}";
      return r;
    };
    auto full_request = make();
    const auto full = run_coro(stack.serve(full_request));
    const auto early = check(make());
    if (full.status == 200 || name == console_user) {
      EXPECT_FALSE(early.has_value());
      if (name == console_user) {
        EXPECT_EQ(full.status, 403u);
      }
    } else {
      ++refusals;
      ASSERT_TRUE(early.has_value());
      EXPECT_EQ(early->status, full.status);
      EXPECT_EQ(early->body.bytes(), full.body.bytes());
    }
  }
  EXPECT_GE(refusals, 4);
}

// Every route of the table that takes a body is checked from its head, and on a hub with a token a head without a
// credential (without one, a head of anyone but the owner) is refused on each of them before its body is read; a
// body sent anywhere else is never read.
TEST_F(GuardedStack, EveryRouteThatTakesABodyIsCheckedFromItsHead) {
  auto shared = std::make_shared<const ApiState>(state);
  http::Stack stack(api_routes(shared), http::CorsPolicy::parse(""), access_guard(shared));
  state.hub_token.reset();
  auto tokenless = std::make_shared<const ApiState>(state);
  http::Stack tokenless_stack(api_routes(tokenless), http::CorsPolicy::parse(""), access_guard(tokenless));
  std::size_t taking = 0;
  for (const auto& entry : stack.router().entries()) {
    std::string path = entry.pattern;
    for (auto open = path.find('{'); open != std::string::npos; open = path.find('{')) {
      path.replace(open, path.find('}', open) - open + 1, "x");
    }
    SCOPED_TRACE(entry.method + " " + entry.pattern);
    const auto head = make_request(entry.method, path, {{"content-type", "application/json"}});
    if (!stack.takes_body(head)) {
      EXPECT_FALSE(entry.head_checked);
      continue;
    }
    ++taking;
    EXPECT_TRUE(entry.head_checked);
    const auto refusal = stack.refuse_head(head);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_GE(refusal->status, 400u);
    // Without a hub token anyone but the owner at this machine is refused from the head alike; the owner passes.
    EXPECT_FALSE(tokenless_stack.refuse_head(head).has_value());  // the owner's (make_request's peer)
    auto strangers = head;
    tavrel::testing::peer_owned_by(strangers, tavrel::testing::own_uid() + 1);
    const auto tokenless = tokenless_stack.refuse_head(strangers);
    ASSERT_TRUE(tokenless.has_value());
    EXPECT_EQ(tokenless->status, 401u);
  }
  EXPECT_GE(taking, 40u);
  for (std::string method : {"GET", "DELETE", "OPTIONS"}) {
    EXPECT_FALSE(stack.takes_body(make_request(method, "/api/threads")));
  }
  EXPECT_FALSE(stack.takes_body(make_request("POST", "/api/no-such-route")));
  EXPECT_FALSE(stack.takes_body(make_request("POST", "/api/health")));
}

TEST(LoopbackHost, OnlyALoopbackNameAndAPortAfterOneColon) {
  const std::vector<std::pair<std::string, bool>> table = {
      {"127.0.0.1", true},
      {"127.0.0.1:8788", true},
      {"localhost:8788", true},
      {"LOCALHOST", true},
      {"[::1]:8788", true},
      {"[::1]", true},
      {" 127.0.0.1:80 ", true},
      {"127.0.0.1:80@evil.example", false},
      {"127.0.0.1:80:81", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:8o", false},
      {"localhost:80@evil.example", false},
      {"[::1]:80@evil.example", false},
      {"[::1]evil", false},
      {"evil.example", false},
      {"evil.example:8788", false},
      {"127.0.0.1.evil.example", false},
      {"::1", false},
      {"", false},
  };
  for (const auto& [host, loopback] : table) EXPECT_EQ(is_loopback_host(host), loopback) << host;
}

}  // namespace
}  // namespace tavrel::adapters::http_api
