// Every long-lived answer of the route table (an event stream, a WebSocket upgrade), opened through the access
// guard with each signed credential its route lets in, ends once that credential is taken back, whichever way the
// identity takes it back, and its end is logged without the token. The routes are found by walking the table, so
// a stream route added later is held to the same rule.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "adapters/api/access/tokens.hpp"
#include "adapters/api/api.hpp"
#include "adapters/api/chat_hub_fixture.hpp"
#include "adapters/api/fleet/fleet_api_fixture.hpp"
#include "adapters/api/terminal/term_api.hpp"
#include "adapters/host/access.hpp"
#include "adapters/http/guard/held_credentials.hpp"
#include "adapters/http/identity_test_support.hpp"
#include "adapters/http/router.hpp"
#include "adapters/http/sse.hpp"
#include "app/terminal/fake_pty.hpp"
#include "support/log_capture.hpp"
#include "support/loop_thread.hpp"
#include "support/process_watch.hpp"

namespace tavrel::adapters::http_api {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using tavrel::testing::vector_token;

constexpr std::string_view kHub = "hub-token-of-the-held-open-tests";
constexpr std::string_view kEnded = "거둬진 자격으로 열려 있던 것을 닫았다";

struct Credential {
  std::string name;
  std::string token;
  std::vector<std::string> ways;  // the ways of taking it back that apply to it
};

// The identity each way of taking a credential back puts in force (null: the identity file removed).
std::shared_ptr<const token_guard::HubIdentity> taken_back(const std::string& way) {
  using tavrel::testing::vectors_identity;
  if (way == "device id") return vectors_identity(R"({"tenant":"acme","revoked_ids":["hub-7"]})");
  if (way == "device token id") return vectors_identity(R"({"tenant":"acme","revoked_ids":["d-1"]})");
  if (way == "user id") return vectors_identity(R"({"tenant":"acme","revoked_ids":["u-4"]})");
  if (way == "user token id") return vectors_identity(R"({"tenant":"acme","revoked_ids":["c-4"]})");
  if (way == "disconnected") return vectors_identity(R"({"tenant":"acme","disconnected_at":1})");
  if (way == "pairing removed") return vectors_identity(std::nullopt);
  if (way == "issuer keys replaced") {
    auto parsed = token_guard::parse_hub_identity(
        tavrel::testing::identity_text(R"({"tenant":"acme"})", {}, "other_issuer"));
    EXPECT_TRUE(parsed.has_value());
    return std::make_shared<const token_guard::HubIdentity>(std::move(*parsed));
  }
  EXPECT_EQ(way, "identity file removed");
  return nullptr;
}

const std::vector<Credential>& credentials() {
  static const std::vector<Credential> all = {
      {"device token", vector_token("device"),
       {"device id", "device token id", "pairing removed", "identity file removed", "issuer keys replaced"}},
      {"ops console user", vector_token("console_ops"),
       {"user id", "user token id", "disconnected", "pairing removed", "identity file removed",
        "issuer keys replaced"}},
  };
  return all;
}

// One hub with a terminal session, the fleet and an event bus, its identity swappable and watched, and the route
// table behind the access guard, all on one loop thread.
class HeldOpen {
 public:
  HeldOpen() {
    auto launcher = [](app::terminal::TermKind, const std::optional<std::string>& cwd, std::uint16_t cols,
                       std::uint16_t rows) -> std::expected<app::terminal::LaunchPlan, app::terminal::LaunchError> {
      return app::terminal::LaunchPlan{"/bin/sh", {}, cwd.value_or("/"), {}, cols, rows};
    };
    terminals = app::terminal::TerminalService::create(
        pty, launcher, [](std::uint32_t, std::shared_ptr<app::terminal::PtyControl>) {}, term_clock, {});
    session = terminals->open(app::terminal::TermKind::shell, std::nullopt, 80, 24, std::nullopt)->id;
    fleet.clock->set_ms(tavrel::testing::vectors_now() * 1000);
    ApiState& state = fleet.state;
    state.hub_token = std::string(kHub);
    state.identity = source;
    state.held = std::make_shared<token_guard::HeldCredentials>(source);
    state.chat = chat.chat;
    state.channels = chat.channels;
    state.list_etags = chat.state.list_etags;
    state.profile_file = chat.state.profile_file;
    state.engine_name = chat.state.engine_name;
    host::HostAccessOptions host_options;
    host_options.messages = chat.stores.messages;
    host_options.wall = chat.clock;
    state.host = std::make_shared<host::HostAccess>(std::move(host_options));
    state.terminal = http_terminal::TermApi::create(terminals, true, state.env);
    shared = std::make_shared<const ApiState>(state);
    router = std::make_shared<http::Router>(api_routes(shared));
    guard = access_guard(shared);
  }
  ~HeldOpen() {
    // The session's programs end first, so that nothing of the terminal holds the loop's work when it stops.
    terminals->close_all();
    pty->end_all();
    loop.stop();
  }

  // The request for a route's pattern, its parameters filled in, with the credential and an upgrade's fields.
  http::Request request(const std::string& pattern, const std::string& token) const {
    std::string path;
    for (std::size_t at = 0; at < pattern.size();) {
      if (pattern[at] == '{') {
        const auto close = pattern.find('}', at);
        path += pattern.substr(at, close + 1 - at) == "{id}" ? session : std::string("pi");
        at = close + 1;
      } else {
        path += pattern[at++];
      }
    }
    http::Request req = fleet.request("GET", path);
    req.headers.set("authorization", "Bearer " + token);
    req.headers.set("host", "127.0.0.1");
    req.headers.set("upgrade", "websocket");
    req.headers.set("connection", "Upgrade");
    req.headers.set("sec-websocket-version", "13");
    req.headers.set("sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ==");
    return req;
  }

  // The answer of the guarded route table, given on the loop thread; `passed` runs once the request has passed the
  // guard, before its route.
  http::Response answer(http::Request req, std::function<void()> passed = {}) {
    std::mutex mu;
    std::optional<http::Response> got;
    auto held_req = std::make_shared<http::Request>(std::move(req));
    asio::co_spawn(
        loop.io(),
        [this, held_req, &mu, &got, passed]() -> asio::awaitable<void> {
          const http::Next next = [router = router, passed](http::Request& r) {
            if (passed) passed();
            return router->dispatch(r);
          };
          http::Response r = co_await guard(*held_req, next);
          std::lock_guard lock(mu);
          got = std::move(r);
        },
        asio::detached);
    EXPECT_TRUE(tavrel::testing::eventually([&] {
      std::lock_guard lock(mu);
      return got.has_value();
    }));
    std::lock_guard lock(mu);
    kept_requests.push_back(held_req);
    return got ? std::move(*got) : http::empty_answer(500);
  }

  // Serves an upgrade over a loopback connection; the client's end, which has read the 101 answer.
  tcp::socket serve(const std::shared_ptr<http::UpgradeHandler>& upgrade, http::Request req) {
    auto acceptor = std::make_shared<tcp::acceptor>(loop.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    loop.spawn([](std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<http::UpgradeHandler> upgrade,
                  http::Request req) -> asio::awaitable<void> {
      auto socket = co_await acceptor->async_accept(asio::use_awaitable);
      co_await upgrade->take_over(std::move(socket), {}, std::move(req));
    }(acceptor, upgrade, std::move(req)));
    tcp::socket client(client_io);
    client.connect(acceptor->local_endpoint());
    const timeval wait{20, 0};  // a read that never ends fails the test rather than hanging it
    ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string head;
    char c = 0;
    while (!head.ends_with("\r\n\r\n") && client.read_some(asio::buffer(&c, 1)) == 1) head += c;
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
    return client;
  }

  std::shared_ptr<tavrel::testing::FakePty> pty = std::make_shared<tavrel::testing::FakePty>();
  std::shared_ptr<tavrel::testing::SetClock> term_clock =
      std::make_shared<tavrel::testing::SetClock>(tavrel::testing::vectors_now() * 1000);
  std::shared_ptr<app::terminal::TerminalService> terminals;
  std::string session;
  tavrel::testing::ChatHub chat;
  tavrel::testing::FleetApi fleet;
  std::shared_ptr<tavrel::testing::SwappableIdentity> source =
      std::make_shared<tavrel::testing::SwappableIdentity>(tavrel::testing::vectors_identity());
  std::shared_ptr<const ApiState> shared;
  std::shared_ptr<http::Router> router;
  http::Guard guard;
  tavrel::testing::LoopThread loop;
  asio::io_context client_io;
  std::vector<std::shared_ptr<http::Request>> kept_requests;
};

// Sends one text frame as a client does (masked, here with a zero key).
void send_text(tcp::socket& client, const std::string& text) {
  ASSERT_LT(text.size(), 126u);
  std::string frame = {static_cast<char>(0x81), static_cast<char>(0x80 | text.size()), 0, 0, 0, 0};
  frame += text;
  asio::write(client, asio::buffer(frame));
}

// Reads the server's frames until a close frame: its status code; none when the connection ended without one.
std::optional<unsigned> close_code(tcp::socket& client) {
  auto take = [&](std::size_t n) -> std::optional<std::string> {
    std::string bytes(n, '\0');
    boost::system::error_code ec;
    asio::read(client, asio::buffer(bytes), ec);
    if (ec) return std::nullopt;
    return bytes;
  };
  for (;;) {
    auto head = take(2);
    if (!head) return std::nullopt;
    const unsigned opcode = static_cast<unsigned char>((*head)[0]) & 0x0f;
    std::uint64_t length = static_cast<unsigned char>((*head)[1]) & 0x7f;
    if (length >= 126) {
      auto more = take(length == 126 ? 2 : 8);
      if (!more) return std::nullopt;
      length = 0;
      for (char b : *more) length = (length << 8) | static_cast<unsigned char>(b);
    }
    auto payload = take(static_cast<std::size_t>(length));
    if (!payload) return std::nullopt;
    if (opcode == 0x8) {
      if (payload->size() < 2) return 1005u;
      return (static_cast<unsigned char>((*payload)[0]) << 8) | static_cast<unsigned char>((*payload)[1]);
    }
  }
}

// That what `opened` answered has ended: its socket (`client`) closed with 1008, or its stream closed.
void expect_ended(const http::Response& opened, std::optional<tcp::socket>& client, const std::string& what) {
  if (client) {
    EXPECT_EQ(close_code(*client), 1008u) << what;
    return;
  }
  auto stream = opened.body.stream()->source;
  EXPECT_TRUE(tavrel::testing::eventually([&] { return stream->closed(); })) << what;
  asio::post(stream->executor(), [stream] { stream->close(); });
}

// Whether this test's hub has the service a route's pattern belongs to: every area but the calendar, the cards,
// the context and onboarding reads and the host's tools (none of which answers long-lived) is served.
bool served_here(std::string_view pattern) {
  for (std::string_view area : {"/api/calendar", "/api/kg/", "/api/cards", "/api/context", "/api/onboarding",
                                "/api/browse", "/api/chrome/", "/api/mac/", "/api/screen", "/api/adb-port",
                                "/api/limits", "/api/host", "/api/prefs"}) {
    if (pattern.starts_with(area)) return false;
  }
  return true;
}

TEST(HeldOpen, EveryLongLivedRouteEndsWhenItsCredentialIsTakenBackWhicheverWay) {
  // Which routes answer long-lived, with which credential: found by opening every GET route of the table with each.
  std::map<std::string, std::vector<std::string>> long_lived;  // credential -> patterns
  {
    HeldOpen hub;
    for (const auto& entry : hub.router->entries()) {
      if (entry.method != "GET" || !served_here(entry.pattern)) continue;
      for (const auto& credential : credentials()) {
        http::Response r = hub.answer(hub.request(entry.pattern, credential.token));
        if (r.upgrade || r.body.is_stream()) long_lived[credential.name].push_back(entry.pattern);
        if (const http::StreamBody* body = r.body.stream(); body && body->source) {
          auto source = body->source;
          asio::post(source->executor(), [source] { source->close(); });
        }
      }
    }
  }
  // The routes the docs name are among them; none is missing for want of a credential the test holds.
  const std::set<std::string> device(long_lived["device token"].begin(), long_lived["device token"].end());
  const std::set<std::string> ops(long_lived["ops console user"].begin(), long_lived["ops console user"].end());
  for (const char* pattern : {"/api/events", "/api/term/events", "/api/term/{id}/ws", "/api/fleet/ws"}) {
    EXPECT_TRUE(device.contains(pattern)) << pattern;
  }
  for (const char* pattern : {"/api/fleet/events", "/api/fleet/ws"}) EXPECT_TRUE(ops.contains(pattern)) << pattern;

  // The watch's own period and the identity file's recheck bound every end; the test takes back and then looks
  // once, so an end comes at that look or not at all.
  for (const auto& credential : credentials()) {
    for (const auto& pattern : long_lived[credential.name]) {
      for (const auto& way : credential.ways) {
        const std::string what = credential.name + " on " + pattern + ", " + way;
        HeldOpen hub;
        tavrel::testing::LogCapture log;
        http::Response opened = hub.answer(hub.request(pattern, credential.token));
        ASSERT_TRUE(opened.upgrade || opened.body.is_stream()) << what;
        ASSERT_EQ(hub.shared->held->watched(), 1u) << what << ": watched from its open";
        std::optional<tcp::socket> client;
        if (opened.upgrade) client.emplace(hub.serve(opened.upgrade, *hub.kept_requests.back()));
        // A fleet line is a node's once its Hello is in; the taking back may come before or after the hub reads it.
        if (client && pattern == "/api/fleet/ws") send_text(*client, R"({"node":"held-open-bench","os":"linux"})");
        hub.source->put(taken_back(way));
        hub.shared->held->recheck();
        expect_ended(opened, client, what);
        EXPECT_EQ(log.count(kEnded), 1u) << what;
        for (const auto& line : log.lines()) {
          EXPECT_EQ(line.find(credential.token.substr(credential.token.rfind('.') + 1)), std::string::npos)
              << what << ": " << line;
        }
      }
    }
  }
}

TEST(HeldOpen, AStreamLetInUnderAnIdentityThatCameAfterTheGuardsCheckIsWatchedAllTheSame) {
  // The guard finds no identity under which the device token holds; the pairing comes in before the route's own
  // check, which lets the request in. What it opens is held by that token as any other.
  for (const std::string before : {"identity file removed", "pairing removed"}) {
    for (const char* pattern : {"/api/events", "/api/term/events", "/api/term/{id}/ws"}) {
      const std::string what = std::string(pattern) + ", the guard's look with the " + before;
      HeldOpen hub;
      hub.source->put(taken_back(before));
      http::Response opened = hub.answer(hub.request(pattern, vector_token("device")),
                                         [&] { hub.source->put(tavrel::testing::vectors_identity()); });
      ASSERT_TRUE(opened.upgrade || opened.body.is_stream()) << what;
      std::optional<tcp::socket> client;
      if (opened.upgrade) client.emplace(hub.serve(opened.upgrade, *hub.kept_requests.back()));
      EXPECT_EQ(hub.shared->held->watched(), 1u) << what;
      hub.source->put(taken_back("device id"));
      hub.shared->held->recheck();
      expect_ended(opened, client, what);
    }
  }
}

}  // namespace
}  // namespace tavrel::adapters::http_api
