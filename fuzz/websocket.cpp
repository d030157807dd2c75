// A WebSocket client's bytes as the hub's sockets read them: the upgrade's handshake answered (accept_upgrade) with
// frames the client sent before the answer (read with the request's head, waiting on the socket, or both), the
// close-code follower under every stream, then the terminal's reader of client messages or a fleet node's line from
// its Hello on. The first byte picks: bit 0 the fleet line (else the terminal), bit 1 frames already on the socket
// when the handshake is answered (else sent after it); the second byte, times 8, is how many of the bytes came with
// the request's head. Client frames are masked; a zero key leaves their payload as it reads.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "adapters/fleet/line.hpp"
#include "adapters/http/websocket/accept.hpp"
#include "adapters/terminal/socket.hpp"
#include "loopback.hpp"
#include "quiet_log.hpp"

namespace {

using namespace tavrel::adapters;
namespace asio = boost::asio;

// Small, so that messages pass it.
constexpr std::size_t kInputLimit = 64;

class FixedClock final : public tavrel::Clock {
 public:
  std::int64_t now_ms() const override { return 1'700'000'000'000; }
};

http::Request upgrade_request() {
  http::Request request;
  request.method = "GET";
  request.path = "/ws";
  request.headers.add("host", "127.0.0.1:8788");
  request.headers.add("connection", "Upgrade");
  request.headers.add("upgrade", "websocket");
  request.headers.add("sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ==");
  request.headers.add("sec-websocket-version", "13");
  return request;
}

// The terminal's reader to its end; every message it hands on keeps to the input limit.
asio::awaitable<void> read_terminal(std::shared_ptr<http::WebSocketStream> ws) {
  auto messages = std::make_shared<tavrel::async::Channel<terminal::ClientMessage>>(1);
  asio::co_spawn(co_await asio::this_coro::executor, terminal::read_client(ws, messages, kInputLimit), asio::detached);
  while (auto message = co_await messages->receive()) {
    if (message->too_long ? !message->data.empty() : message->data.size() > kInputLimit) __builtin_trap();
  }
}

asio::awaitable<void> serve(std::shared_ptr<http::WebSocketStream> ws, std::string read_ahead, bool fleet_line) {
  const auto ec = co_await http::accept_upgrade(*ws, upgrade_request(), read_ahead);
  if (!ec) {
    if (fleet_line) {
      auto hub = std::make_shared<fleet::FleetHub>(nullptr, tavrel::domain::fleet::FleetState{});
      co_await fleet::run_line(*ws, hub, std::make_shared<FixedClock>(), std::nullopt);
    } else {
      co_await read_terminal(ws);
    }
  }
  boost::system::error_code ignored;
  boost::beast::get_lowest_layer(*ws).close(ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool fleet_line = (data[0] & 1) != 0;
  const bool sent_early = (data[0] & 2) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t ahead = std::min<std::size_t>(rest.size(), std::size_t{data[1]} * 8);
  const std::string_view sent = rest.substr(ahead);

  asio::io_context io;
  auto acceptor = tavrel::fuzz::loopback_acceptor(io);
  auto client = tavrel::fuzz::loopback_client(io, acceptor.local_endpoint());
  auto ws = std::make_shared<http::WebSocketStream>(tavrel::fuzz::loopback_accept(acceptor));
  if (sent_early) tavrel::fuzz::write_all(client, sent);
  bool served = false;
  asio::co_spawn(io, serve(ws, std::string(rest.substr(0, ahead)), fleet_line),
                 [&](std::exception_ptr) { served = true; });
  tavrel::fuzz::send_and_drain(io, client, sent_early ? std::string_view() : sent);
  while (!served && io.run_one() > 0) {
  }
  return 0;
}
