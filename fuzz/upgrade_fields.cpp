// The fields of a WebSocket upgrade as the two socket routes judge them before the handshake, and the handshake
// answered from them. The terminal socket (GET /api/term/{id}/ws): its query (the ticket, the size, since), the
// upgrade fields, the one-time ticket or else the owner check, then the attach (the hub holds no session, so a
// request let in ends there with 404); a node's line (GET /api/fleet/ws): the upgrade fields, the hub token or a
// device key. A request either route takes is then answered by accept_upgrade over loopback (loopback.hpp), with
// the bytes after the head as frames sent with it. The input is a request head as the access harness reads it
// (request_head.hpp), then, after an empty line, those bytes; fields that no server's parser passes (a name that
// is not a token, a control character in a value) are not fuzzed. A query ticket "issued" stands for the ticket
// the hub issued for session "term-1", the Bearer value "device-key-of-node-a" is the device key of the one
// enrolled node. The checks: the ticket lets in once, the owner always, nobody else; a line is let in only with a
// credential in its Authorization header, and always with the device key.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "adapters/api/access/tokens.hpp"
#include "adapters/api/fleet/line_routes.hpp"
#include "adapters/api/kit.hpp"
#include "adapters/api/terminal/records.hpp"
#include "adapters/api/terminal/routes.hpp"
#include "adapters/api/terminal/socket.hpp"
#include "adapters/api/terminal/term_api.hpp"
#include "adapters/fleet/hub.hpp"
#include "adapters/http/websocket/accept.hpp"
#include "app/terminal/service.hpp"
#include "loopback.hpp"
#include "quiet_log.hpp"
#include "request_head.hpp"
#include "support/core/crypto.hpp"

namespace {

using namespace tavrel;
using namespace tavrel::adapters;
namespace asio = boost::asio;

constexpr std::string_view kSession = "term-1";
constexpr std::string_view kIssuedPlaceholder = "ticket=issued";
constexpr std::string_view kDeviceKey = "device-key-of-node-a";

bool token_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool parsable(const http::Request& request) {
  for (const auto& h : request.headers) {
    if (h.name.empty()) return false;
    for (unsigned char c : h.name) {
      if (!token_char(c)) return false;
    }
    for (unsigned char c : h.value) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
  }
  return true;
}

// The hub of the access harness with a terminal service that holds no session and a fleet of one enrolled node,
// its keys file missing.
http_api::ApiState upgrade_hub() {
  http_api::ApiState state = fuzz::token_hub();
  state.env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "TAVREL_FLEET_KEYS") return "/nonexistent/fleet-keys.json";
    return std::nullopt;
  };
  domain::fleet::FleetState enrolled;
  enrolled.fabric["node-a"] = domain::fleet::FabricEntry{crypto::sha256_hex(kDeviceKey), "linux", 0};
  state.fleet = std::make_shared<fleet::FleetHub>(nullptr, std::move(enrolled));
  return state;
}

const std::shared_ptr<app::terminal::TerminalService>& terminals() {
  static const auto service = app::terminal::TerminalService::create(
      nullptr, {}, [](std::uint32_t, std::shared_ptr<app::terminal::PtyControl>) {},
      std::make_shared<async::ManualClock>(), {});
  return service;
}

using Route = asio::awaitable<http::Response> (*)(const http_api::ApiState&, http::Request&, const http::PathParams&);

http::Response answer_of(Route route, const http_api::ApiState& state, http::Request request,
                         const http::PathParams& path) {
  asio::io_context io;
  std::optional<http::Response> answer;
  asio::co_spawn(io, route(state, request, path), [&](std::exception_ptr e, http::Response r) {
    if (e) __builtin_trap();
    answer = std::move(r);
  });
  io.run();
  if (!answer) __builtin_trap();
  return std::move(*answer);
}

// The terminal socket's route, twice with the same request on a hub that issued one ticket for the session.
void terminal_socket(http_api::ApiState state, http::Request request) {
  state.terminal = http_terminal::TermApi::create(terminals(), true, state.env);
  auto issued = state.terminal->tickets().issue_ticket(std::string(kSession), state.now_ms());
  if (!issued) return;
  for (auto at = request.query.find(kIssuedPlaceholder); at != std::string::npos;
       at = request.query.find(kIssuedPlaceholder, at + 1)) {
    request.query.replace(at, kIssuedPlaceholder.size(), "ticket=" + *issued);
  }
  (void)http_terminal::offers_subprotocol(request);
  const auto query = http_api::read_query<http_terminal::WsQuery>(request);
  const bool upgrade = http_terminal::is_websocket_upgrade(request);
  const bool owner = http_terminal::is_owner(state, request);
  http::PathParams path;
  path.add("id", std::string(kSession));
  for (int attempt = 0; attempt < 2; ++attempt) {
    const http::Response answer = answer_of(http_terminal::terminal_ws, state, request, path);
    if (!query) {
      if (answer.status != query.error().status) __builtin_trap();
    } else if (!upgrade) {
      if (answer.status != 400) __builtin_trap();
    } else {
      const bool ticketed = attempt == 0 && query->ticket == *issued;
      if (answer.status != (owner || ticketed ? 404 : 403)) __builtin_trap();
    }
  }
}

// A node's line route; the status it answered.
unsigned node_line(const http_api::ApiState& state, const http::Request& request) {
  const http::Response answer = answer_of(http_fleet::line::fleet_ws, state, request, {});
  const auto bearer = http_api::bearer_value(request.headers);
  if (answer.status == 101 && (!bearer || request.method != "GET")) __builtin_trap();
  // Past the upgrade fields (405 and 400 are theirs), the device key always lets the line in.
  if (bearer == kDeviceKey && answer.status != 101 && answer.status != 400 && answer.status != 405) __builtin_trap();
  return answer.status;
}

// The handshake answered from the request with `read_ahead` sent with it, to its end.
void handshake(const http::Request& request, std::string_view read_ahead) {
  asio::io_context io;
  auto acceptor = fuzz::loopback_acceptor(io);
  auto client = fuzz::loopback_client(io, acceptor.local_endpoint());
  auto ws = std::make_shared<http::WebSocketStream>(fuzz::loopback_accept(acceptor));
  bool answered = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        (void)co_await http::accept_upgrade(*ws, request, read_ahead);
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(*ws).close(ignored);
      },
      [&](std::exception_ptr) { answered = true; });
  fuzz::send_and_drain(io, client, {});
  while (!answered && io.run_one() > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto blank = input.find("\n\n");
  const std::string_view head = input.substr(0, blank);
  const std::string_view read_ahead = blank == std::string_view::npos ? std::string_view() : input.substr(blank + 2);
  const http::Request request = fuzz::request_of(head);
  if (!parsable(request)) return 0;
  const http_api::ApiState state = upgrade_hub();
  terminal_socket(state, request);
  const unsigned line = node_line(state, request);
  if (line == 101 || http_terminal::is_websocket_upgrade(request)) handshake(request, read_ahead);
  return 0;
}
