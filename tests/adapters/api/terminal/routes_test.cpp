// The terminal routes without sockets: the owner gate and its denial lines, the switch, the open body, the
// service errors, tickets and the event stream's choice of key.
#include "adapters/api/terminal/routes.hpp"

#include <gtest/gtest.h>

#include <map>

#include "adapters/api/api.hpp"
#include "adapters/api/fleet/auth.hpp"
#include "adapters/api/guard.hpp"
#include "adapters/api/terminal/term_api.hpp"
#include "adapters/fleet/audit_log.hpp"
#include "adapters/http/guard/held_credentials.hpp"
#include "adapters/http/identity.hpp"
#include "adapters/http/identity_test_support.hpp"
#include "adapters/http/test_util.hpp"
#include "app/terminal/fake_pty.hpp"
#include "support/log_capture.hpp"
#include "support/env_table.hpp"

namespace tavrel::adapters::http_terminal {
namespace {

using tavrel::testing::make_request;
using tavrel::testing::run_coro;
using tavrel::testing::vector_token;

constexpr std::string_view kHub = "hub-token-of-the-terminal-tests";

struct Denials final : fleet::DenialSink {
  void record(std::string ip, std::string why) override { lines.push_back(ip + " " + why); }
  std::vector<std::string> lines;
};

class TerminalRoutes : public ::testing::Test {
 protected:
  TerminalRoutes() {
    auto launcher = [](app::terminal::TermKind kind, const std::optional<std::string>& cwd, std::uint16_t cols,
                       std::uint16_t rows) -> std::expected<app::terminal::LaunchPlan, app::terminal::LaunchError> {
      if (cwd && !cwd->starts_with('/')) return std::unexpected(app::terminal::LaunchError::bad_cwd);
      if (kind == app::terminal::TermKind::claude) return std::unexpected(app::terminal::LaunchError::no_claude);
      return app::terminal::LaunchPlan{"/bin/sh", {}, cwd.value_or("/"), {}, cols, rows};
    };
    service = app::terminal::TerminalService::create(pty, launcher, [](std::uint32_t, std::shared_ptr<app::terminal::PtyControl>) {}, clock, {});
    state.denials = denials;
    state.env = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    state.terminal = TermApi::create(service, true, state.env);
  }
  ~TerminalRoutes() override {
    service->close_all();
    // The killer here kills nothing: end the programs, so that the service's threads end with it.
    pty->end_all();
  }

  http::Response call(std::string method, const std::string& target,
                      std::initializer_list<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
    auto router = http_api::api_routes(std::make_shared<const http_api::ApiState>(state));
    auto req = make_request(std::move(method), target, headers, std::move(body));
    return run_coro(router.dispatch(req));
  }
  // The same through the access guard, which watches every long-lived answer by what its request was let in by.
  http::Response call_guarded(std::string method, const std::string& target,
                              std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
    auto shared = std::make_shared<const http_api::ApiState>(state);
    auto router = std::make_shared<http::Router>(http_api::api_routes(shared));
    const http::Next next = [router](http::Request& r) { return router->dispatch(r); };
    auto req = make_request(std::move(method), target, headers);
    return run_coro(http_api::access_guard(shared)(req, next));
  }
  std::string open_one() {
    auto r = call("POST", "/api/term", {{"content-type", "application/json"}},
                  R"({"kind":"shell","cols":80,"rows":24})");
    EXPECT_EQ(r.status, 201u) << r.body.bytes();
    auto v = json::parse(r.body.bytes());
    return v ? v->get("id").as_string() : std::string();
  }

  std::shared_ptr<tavrel::testing::FakePty> pty = std::make_shared<tavrel::testing::FakePty>();
  std::shared_ptr<tavrel::testing::SetClock> clock =
      std::make_shared<tavrel::testing::SetClock>(tavrel::testing::vectors_now() * 1000 + 42);
  std::shared_ptr<app::terminal::TerminalService> service;
  std::shared_ptr<Denials> denials = std::make_shared<Denials>();
  http_api::ApiState state{clock};
  std::map<std::string, std::string> env;
};

TEST_F(TerminalRoutes, OwnerMatrix) {
  state.identity = std::make_shared<token_guard::FixedIdentity>(tavrel::testing::vectors_identity());
  const std::string hub(kHub);
  const std::string device = vector_token("device");
  struct Case {
    std::string name;
    bool hub_token;     // a hub token is configured
    bool master;        // TAVREL_TUNNEL_MASTER=1
    std::vector<std::pair<std::string, std::string>> headers;
    std::string peer;
    bool owner;
  };
  const std::vector<Case> cases = {
      {"tokenless, at the machine", false, false, {}, "127.0.0.1", true},
      {"tokenless, any key", false, false, {{"authorization", "Bearer nonsense"}}, "::1", true},
      {"tokenless, tunnel", false, false, {{"cf-connecting-ip", ""}}, "127.0.0.1", false},
      {"tokenless, other peer", false, false, {}, "192.168.1.20", false},
      {"tokenless, tunnel with a device token", false, true, {{"cf-connecting-ip", "1.2.3.4"}, {"authorization", "Bearer " + device}}, "127.0.0.1", false},
      {"hub token", true, false, {{"authorization", "Bearer " + hub}}, "10.0.0.9", true},
      {"hub token, tunnel", true, false, {{"authorization", "Bearer " + hub}, {"cf-connecting-ip", "1.2.3.4"}}, "127.0.0.1", false},
      {"hub token, tunnel, master", true, true, {{"authorization", "Bearer " + hub}, {"cf-connecting-ip", "1.2.3.4"}}, "127.0.0.1", true},
      {"hub token, lower-case scheme", true, false, {{"authorization", "bearer " + hub}}, "127.0.0.1", false},
      {"hub token, non-ASCII", true, false, {{"authorization", "Bearer " + hub + "\xc3\xa9"}}, "127.0.0.1", false},
      {"no key", true, false, {}, "127.0.0.1", false},
      {"hub token with the HQ-ops secret", true, false, {{"authorization", "Bearer " + hub}, {"x-tavrel-hq-ops", state.access->hq_ops_secret}}, "127.0.0.1", false},
      {"hub token with a wrong HQ-ops value", true, false, {{"authorization", "Bearer " + hub}, {"x-tavrel-hq-ops", "x"}}, "127.0.0.1", true},
      {"device token through the tunnel", true, false, {{"authorization", "Bearer " + device}, {"cf-connecting-ip", "1.2.3.4"}}, "127.0.0.1", true},
      {"one dot", true, false, {{"authorization", "Bearer a.b"}}, "127.0.0.1", false},
      {"three dots", true, false, {{"authorization", "Bearer " + device + ".x"}}, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    state.hub_token = c.hub_token ? std::optional<std::string>(hub) : std::nullopt;
    env.clear();
    if (c.master) env["TAVREL_TUNNEL_MASTER"] = "1";
    http::Request req = make_request("GET", "/api/term");
    for (const auto& [k, v] : c.headers) req.headers.add(k, v);
    req.peer = c.peer;
    EXPECT_EQ(is_owner(state, req), c.owner) << c.name;
  }
}

TEST_F(TerminalRoutes, GateRefusalsAndTheirDenialLines) {
  state.hub_token = std::string(kHub);
  auto refused = call("GET", "/api/term", {{"cf-connecting-ip", "203.0.113.7"}, {"authorization", "Bearer wrong"}});
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body.bytes(), R"({"error":"터미널은 주인 기기 열쇠로만 열 수 있어요"})");
  auto local = call("DELETE", "/api/term/x");
  EXPECT_EQ(local.status, 403u);
  EXPECT_EQ(denials->lines, (std::vector<std::string>{"203.0.113.7 터미널: 주인 열쇠가 아님", "local 터미널: 주인 열쇠가 아님"}));
  // The socket route without a ticket records its own reason.
  auto ws = call("GET", "/api/term/x/ws",
                 {{"upgrade", "websocket"}, {"connection", "Upgrade"}, {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  EXPECT_EQ(ws.status, 403u);
  EXPECT_EQ(ws.body.bytes(), R"({"error":"입장권이 없거나 지났어요. 터미널을 다시 열어 주세요"})");
  EXPECT_EQ(denials->lines.back(), "local 터미널: 입장권 없음");
}

// A device token the identity in force no longer lets in gets, on every terminal route and its head check, the
// 401 a chat route gives it (which tells its client to pair again), never the owner gate's 403 and its denial line.
TEST_F(TerminalRoutes, ATokenTakenBackGetsTheChatRoutes401OnEveryTerminalRoute) {
  const std::string device = vector_token("device");
  const std::string id = open_one();  // by the owner at this machine, before the hub has a token
  state.hub_token = std::string(kHub);
  auto source = std::make_shared<tavrel::testing::SwappableIdentity>(tavrel::testing::vectors_identity());
  state.identity = source;
  struct Way {
    const char* what;
    std::shared_ptr<const token_guard::HubIdentity> identity;
    std::optional<std::string> body;  // the refusal's body where the way fixes it
  };
  auto other_keys = token_guard::parse_hub_identity(
      tavrel::testing::identity_text(R"({"tenant":"acme"})", {}, "other_issuer"));
  ASSERT_TRUE(other_keys.has_value());
  const std::vector<Way> ways = {
      {"its device id revoked", tavrel::testing::vectors_identity(R"({"tenant":"acme","revoked_ids":["hub-7"]})"),
       R"({"error":"본사에서 이 기기의 연결을 끊었어요. 관리자에게 문의해 주세요"})"},
      {"its token id revoked", tavrel::testing::vectors_identity(R"({"tenant":"acme","revoked_ids":["d-1"]})"),
       R"({"error":"본사에서 이 기기의 연결을 끊었어요. 관리자에게 문의해 주세요"})"},
      {"the pairing removed", tavrel::testing::vectors_identity(std::nullopt), std::nullopt},
      {"the issuer's keys replaced",
       std::make_shared<const token_guard::HubIdentity>(std::move(*other_keys)), std::nullopt},
      {"the identity file removed", nullptr, std::nullopt},
  };
  const std::pair<std::string, std::string> bearer{"authorization", "Bearer " + device};
  const std::pair<std::string, std::string> json{"content-type", "application/json"};
  const std::pair<std::string, std::string> up{"upgrade", "websocket"}, conn{"connection", "Upgrade"},
      key{"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="};
  struct Route {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  const std::vector<Route> routes = {
      {"GET", "/api/term", {bearer}, ""},
      {"POST", "/api/term", {bearer, json}, R"({"kind":"shell","cols":80,"rows":24})"},
      {"PATCH", "/api/term/" + id, {bearer, json}, R"({"title":"x"})"},
      {"DELETE", "/api/term/" + id, {bearer}, ""},
      {"POST", "/api/term/" + id + "/ticket", {bearer}, ""},
      {"GET", "/api/term/events", {bearer}, ""},
      {"GET", "/api/term/" + id + "/ws", {bearer, up, conn, key}, ""},
  };
  for (const auto& way : ways) {
    source->put(way.identity);
    // What a chat route (one behind the hub token check) answers the same token now.
    auto expected = http_api::refused(state, make_request("GET", "/api/threads", {bearer}));
    ASSERT_TRUE(expected.has_value()) << way.what;
    ASSERT_EQ(expected->status, 401u) << way.what;
    if (way.body) {
      EXPECT_EQ(expected->body.bytes(), *way.body) << way.what;
    }
    for (const auto& route : routes) {
      const std::string what = std::string(way.what) + ", " + route.method + " " + route.target;
      http::Request req = make_request(route.method, route.target, {}, route.body);
      for (const auto& [name, value] : route.headers) req.headers.add(name, value);
      auto checked =
          http_api::head_check(std::make_shared<const http_api::ApiState>(state), http_api::HeadRule::terminal)(req);
      if (route.method == "POST" || route.method == "PATCH") {
        ASSERT_TRUE(checked.has_value()) << what;
        EXPECT_EQ(checked->status, 401u) << what;
        EXPECT_EQ(checked->body.bytes(), expected->body.bytes()) << what;
      }
      auto router = http_api::api_routes(std::make_shared<const http_api::ApiState>(state));
      auto answer = run_coro(router.dispatch(req));
      EXPECT_EQ(answer.status, 401u) << what;
      EXPECT_EQ(answer.body.bytes(), expected->body.bytes()) << what;
    }
  }
  EXPECT_TRUE(denials->lines.empty());
}

TEST_F(TerminalRoutes, SwitchedOffAnswers404ForEveryoneWithoutDenials) {
  state.terminal = TermApi::create(service, false, state.env);
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/term"}, {"POST", "/api/term"}, {"DELETE", "/api/term/x"},
           {"GET", "/api/term/events"}, {"POST", "/api/term/x/ticket"}}) {
    auto r = call(method, target, {{"cf-connecting-ip", "1.1.1.1"}});
    EXPECT_EQ(r.status, 404u) << target;
    EXPECT_EQ(r.body.bytes(), R"j({"error":"이 허브는 터미널을 꺼 두었습니다(kel hub term on)"})j") << target;
  }
  auto ws = call("GET", "/api/term/x/ws",
                 {{"upgrade", "websocket"}, {"connection", "Upgrade"}, {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  EXPECT_EQ(ws.status, 404u);
  EXPECT_EQ(ws.body.bytes(), R"({"error":"이 허브는 터미널을 꺼 두었어요"})");
  EXPECT_TRUE(denials->lines.empty());
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, true}, {"0", false}, {" 0 ", false}, {"off", true}, {"false", true}, {"1", true}}) {
    std::map<std::string, std::string> vars;
    if (c.value) vars["TAVREL_TERMINAL"] = *c.value;
    EXPECT_EQ(terminal_enabled(tavrel::testing::env_table(vars)), c.on) << c.value.value_or("(unset)");
  }
}

TEST_F(TerminalRoutes, OpenBodyAndOutcomes) {
  const std::string json_type = "application/json";
  struct Case {
    std::string body;
    unsigned status;
    std::string error;  // empty: only the status is checked
  };
  const std::vector<Case> cases = {
      {R"({"kind":"shell","cols":80,"rows":24})", 201, ""},
      {R"({"kind":"shell","cols":10,"rows":4,"cwd":"   "})", 201, ""},
      {R"({"kind":"shell","cols":500,"rows":200,"cwd":null})", 201, ""},
      {R"({"kind":"Shell","cols":80,"rows":24})", 400, "kind 는 shell 이나 claude"},
      {R"({"kind":"shell","cols":9,"rows":24})", 400, "크기는 10x4 에서 500x200 사이"},
      {R"({"kind":"shell","cols":501,"rows":24})", 400, "크기는 10x4 에서 500x200 사이"},
      {R"({"kind":"shell","cols":80,"rows":3})", 400, "크기는 10x4 에서 500x200 사이"},
      {R"({"kind":"shell","cols":80,"rows":201})", 400, "크기는 10x4 에서 500x200 사이"},
      {R"({"kind":"shell","rows":24})", 400, ""},
      {R"({"kind":"shell","cols":80,"rows":24,"extra":1})", 400, ""},
      {R"({"kind":"shell","cols":80,"rows":-1})", 400, ""},
      {R"(not json)", 400, ""},
      {R"({"kind":"shell","cols":80,"rows":24,"cwd":"relative"})", 400, "cwd 는 허브 PC 의 있는 폴더(절대 경로)"},
      {R"({"kind":"claude","cols":80,"rows":24})", 424, "허브 PC 에서 claude 를 찾지 못했어요"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/term", {{"content-type", json_type}}, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " → " << r.body.bytes();
    EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/json") << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.body.bytes(), R"({"error":")" + c.error + R"("})") << c.body;
    }
  }
  // No JSON content type: a 400 JSON error too, on this route alone.
  EXPECT_EQ(call("POST", "/api/term", {}, R"({"kind":"shell","cols":80,"rows":24})").status, 400u);
  // A refused owner with a broken body hears about the owner, not the body.
  state.hub_token = std::string(kHub);
  EXPECT_EQ(call("POST", "/api/term", {{"content-type", json_type}}, "broken").status, 403u);
  // Rename reads its body before the gate (a server checks the gate from the head before any body is read).
  EXPECT_EQ(call("PATCH", "/api/term/x", {{"content-type", json_type}}, "{}").status, 422u);
}

// The terminal routes that take a body are checked from the head before it is read, by the same gate the
// handlers run (not only on hubs without a token): a refusal has the gate's answer and records its one denial line,
// and what the gate lets through is served as before.
TEST_F(TerminalRoutes, TheHeadCheckOfTheBodyRoutesIsTheirGate) {
  const std::string id = open_one();
  state.hub_token = std::string(kHub);
  state.identity = std::make_shared<token_guard::FixedIdentity>(tavrel::testing::vectors_identity());
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const std::vector<std::pair<std::string, Headers>> callers = {
      {"no credential", {}},
      {"a wrong token", {{"authorization", "Bearer not-the-hub-token"}}},
      {"the hub token", {{"authorization", "Bearer " + std::string(kHub)}}},
      {"the hub token through the tunnel", {{"authorization", "Bearer " + std::string(kHub)}, {"cf-connecting-ip", "1.2.3.4"}}},
      {"a device token", {{"authorization", "Bearer " + vector_token("device")}}},
  };
  struct Route {
    std::string method, target, body;
  };
  const std::vector<Route> routes = {
      {"POST", "/api/term", R"({"kind":"shell","cols":80,"rows":24})"},
      {"PATCH", "/api/term/" + id, R"({"title":"t"})"},
      {"POST", "/api/term/" + id + "/ticket", "{}"},
  };
  int refusals = 0, passes = 0;
  for (bool on : {true, false}) {
    state.terminal = TermApi::create(service, on, state.env);
    auto shared = std::make_shared<const http_api::ApiState>(state);
    http::Stack stack(http_api::api_routes(shared), http::CorsPolicy::parse(""), http_api::access_guard(shared));
    for (const auto& route : routes) {
      for (const auto& [name, headers] : callers) {
        SCOPED_TRACE(route.method + " " + route.target + ", " + name + (on ? "" : ", switched off"));
        auto make = [&](std::string body) {
          auto r = make_request(route.method, route.target, {{"content-type", "application/json"}}, std::move(body));
          for (const auto& [k, v] : headers) r.headers.add(k, v);
          return r;
        };
        const auto head = make({});
        ASSERT_TRUE(stack.takes_body(head));
        const std::size_t before = denials->lines.size();
        const auto early = stack.refuse_head(head);
        const std::size_t early_lines = denials->lines.size() - before;
        auto full_request = make(route.body);
        const auto full = run_coro(stack.serve(full_request));
        const std::size_t full_lines = denials->lines.size() - before - early_lines;
        if (early) {
          ++refusals;
          EXPECT_EQ(early->status, full.status);
          EXPECT_EQ(early->body.bytes(), full.body.bytes());
          EXPECT_EQ(early_lines, full_lines);
        } else {
          ++passes;
          EXPECT_LT(full.status, 300u) << full.body.bytes();
        }
      }
    }
  }
  EXPECT_EQ(passes, 6);  // the hub token and a device token, on each route with the switch on
  EXPECT_EQ(refusals, 24);
}

TEST_F(TerminalRoutes, SessionErrorsAndTickets) {
  const std::string id = open_one();
  auto renamed = call("PATCH", "/api/term/" + id, {{"content-type", "application/json"}}, R"({"title":" dev "})");
  EXPECT_EQ(renamed.status, 200u);
  EXPECT_NE(renamed.body.bytes().find(R"("title":"dev")"), std::string::npos);

  auto ticket = call("POST", "/api/term/" + id + "/ticket");
  ASSERT_EQ(ticket.status, 200u);
  auto answer = json::parse(ticket.body.bytes());
  ASSERT_TRUE(answer);
  EXPECT_EQ(ticket.body.bytes().substr(0, 29), R"({"direct":[],"expires_in":30,)");
  const std::string text = answer->get("ticket").as_string();
  EXPECT_EQ(text.size(), 48u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(call("POST", "/api/term/nope/ticket").status, 404u);

  EXPECT_EQ(call("DELETE", "/api/term/" + id).status, 204u);
  EXPECT_EQ(call("DELETE", "/api/term/" + id).status, 204u);
  auto gone = call("PATCH", "/api/term/" + id, {{"content-type", "application/json"}}, R"({"title":"x"})");
  EXPECT_EQ(gone.status, 410u);
  EXPECT_EQ(gone.body.bytes(), R"({"error":"닫힌 터미널이에요"})");
  auto unknown = call("DELETE", "/api/term/unknown");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body.bytes(), R"({"error":"없는 터미널이에요"})");
  EXPECT_EQ(call("GET", "/api/term").body.bytes(), "[]");
}

// A ticket is spent by its first presentation, whatever comes of it: a second presentation, for its own session,
// falls to the owner check (refused here: the hub has a token and the request carries none).
TEST_F(TerminalRoutes, ATicketIsSpentByItsFirstPresentation) {
  state.hub_token = std::string(kHub);
  const std::string hub_key = "Bearer " + std::string(kHub);
  auto open = [&] {
    auto r = call("POST", "/api/term", {{"authorization", hub_key}, {"content-type", "application/json"}},
                  R"({"kind":"shell","cols":80,"rows":24})");
    EXPECT_EQ(r.status, 201u);
    auto v = json::parse(r.body.bytes());
    return v ? v->get("id").as_string() : std::string();
  };
  const std::string first = open(), second = open(), closed = open();
  ASSERT_EQ(call("DELETE", "/api/term/" + closed, {{"authorization", hub_key}}).status, 204u);
  struct Case {
    std::string name;
    std::string issued_for;  // the session the ticket names
    std::string presented_at;
    std::string query;       // more of the query
    unsigned first;          // the answer to the first presentation
  };
  const std::vector<Case> cases = {
      {"accepted", first, first, "", 101},
      {"another session", first, second, "", 403},
      {"an unknown session", "no-such-session", "no-such-session", "", 404},
      {"a closed session", closed, closed, "", 410},
      {"a since past the output", first, first, "&since=999999", 400},
  };
  for (const auto& c : cases) {
    const std::string ticket = *state.terminal->tickets().issue_ticket(c.issued_for, state.now_ms());
    auto socket = [&](const std::string& id, const std::string& query) {
      return call("GET", "/api/term/" + id + "/ws?ticket=" + ticket + query,
                  {{"upgrade", "websocket"}, {"connection", "Upgrade"}, {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}});
    };
    EXPECT_EQ(socket(c.presented_at, c.query).status, c.first) << c.name;
    auto again = socket(c.issued_for, "");
    EXPECT_EQ(again.status, 403u) << c.name;
    EXPECT_EQ(again.body.bytes(), R"({"error":"입장권이 없거나 지났어요. 터미널을 다시 열어 주세요"})") << c.name;
    EXPECT_EQ(state.terminal->tickets().ticket_count(), 0u) << c.name;
  }
}

// A socket is held by the device token it was let in by: its own, or the one its ticket was asked for with. One
// whose token was taken back between the ticket's issue and the socket's open is still held by it, and so ends at
// once instead of staying open unwatched.
TEST_F(TerminalRoutes, ASocketIsHeldByTheTokenOfItsTicketEvenWhenThatWasTakenBackSince) {
  const std::string device = vector_token("device");
  const auto paired = tavrel::testing::vectors_identity();
  const auto payload = token_guard::check_device_token(*paired, device, tavrel::testing::vectors_now());
  ASSERT_TRUE(payload.has_value());
  const auto revoked = tavrel::testing::vectors_identity(R"({"tenant":"acme","revoked_ids":[")" +
                                                         payload->hub.value_or(payload->jti) + R"("]})");
  state.hub_token = std::string(kHub);
  struct Case {
    const char* what;
    bool ticket;     // let in by a ticket asked for with the device token (else by the token itself)
    bool taken_back; // between the ticket's issue (or the request's check) and the socket's open
  };
  const std::vector<Case> cases = {
      {"a ticket of a token that holds", true, false},
      {"a ticket of a token taken back since", true, true},
      {"its own token", false, false},
  };
  for (const auto& c : cases) {
    auto source = std::make_shared<tavrel::testing::SwappableIdentity>(paired);
    state.identity = source;
    state.held = std::make_shared<token_guard::HeldCredentials>(source);
    const std::pair<std::string, std::string> bearer{"authorization", "Bearer " + device};
    auto opened = call("POST", "/api/term", {bearer, {"content-type", "application/json"}},
                       R"({"kind":"shell","cols":80,"rows":24})");
    ASSERT_EQ(opened.status, 201u) << c.what;
    const std::string id = json::parse(opened.body.bytes())->get("id").as_string();
    std::string query;
    if (c.ticket) {
      auto ticket = call("POST", "/api/term/" + id + "/ticket", {bearer});
      ASSERT_EQ(ticket.status, 200u) << c.what;
      query = "?ticket=" + json::parse(ticket.body.bytes())->get("ticket").as_string();
    }
    if (c.taken_back) source->put(revoked);
    tavrel::testing::LogCapture log;
    const std::pair<std::string, std::string> up{"upgrade", "websocket"}, conn{"connection", "Upgrade"},
        key{"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="};
    auto socket = c.ticket ? call_guarded("GET", "/api/term/" + id + "/ws" + query, {up, conn, key})
                           : call_guarded("GET", "/api/term/" + id + "/ws", {bearer, up, conn, key});
    ASSERT_EQ(socket.status, 101u) << c.what;
    EXPECT_EQ(state.held->watched(), c.taken_back ? 0u : 1u) << c.what;
    EXPECT_EQ(log.count("거둬진 자격으로 열려 있던 것을 닫았다"), c.taken_back ? 1u : 0u) << c.what;
    if (!c.taken_back) {
      // Taken back now, while the socket is open: the watch ends it.
      source->put(revoked);
      state.held->recheck();
      EXPECT_EQ(log.count("거둬진 자격으로 열려 있던 것을 닫았다"), 1u) << c.what;
    }
  }
}

TEST(TermDirect, OnlyBareOriginsAreKept) {
  EXPECT_EQ(direct_origins(" https://a.example , http://b.example:8788,https://c.example/path,http://d?x,https://e#f,"
                           "http://g h,ftp://i,http://,https://a.example"),
            (std::vector<std::string>{"https://a.example", "http://b.example:8788", "https://a.example"}));
}

}  // namespace
}  // namespace tavrel::adapters::http_terminal
