#include "adapters/http/websocket/accept.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

namespace tavrel::adapters::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;


// The header fields the handshake answer is made from; the stream looks at no others.
constexpr std::array<std::string_view, 7> kHandshakeFields = {
    "host", "connection", "upgrade", "sec-websocket-key", "sec-websocket-version", "sec-websocket-extensions",
    "expect"};

std::string target_of(const Request& request) {
  std::string target = request.path;
  if (!request.query.empty()) target += "?" + request.query;
  return target;
}

// The most bytes read and dropped after a refused handshake.
constexpr std::size_t kMaxDropped = 256 * 1024;

// Reads and drops what has come on the socket (never waiting for more), up to kMaxDropped bytes.
void drop_waiting(tcp::socket& socket) {
  std::array<char, 16 * 1024> scratch;
  std::size_t dropped = 0;
  boost::system::error_code ec;
  while (dropped < kMaxDropped && socket.available(ec) > 0 && !ec) {
    const std::size_t n = socket.read_some(asio::buffer(scratch), ec);
    if (ec) return;
    dropped += n;
  }
}

bool handshake_field(std::string_view name) {
  for (auto field : kHandshakeFields) {
    if (iequals(name, field)) return true;
  }
  return false;
}

}  // namespace

bhttp::request<bhttp::empty_body> beast_request(const Request& request) {
  bhttp::request<bhttp::empty_body> out;
  out.method_string(request.method);
  out.target(target_of(request));
  out.version(11);
  for (const auto& h : request.headers) out.insert(h.name, h.value);
  return out;
}

std::string handshake_head(const Request& request) {
  std::string head = request.method + " / HTTP/1.1\r\n";
  for (const auto& h : request.headers) {
    if (handshake_field(h.name)) head += h.name + ": " + h.value + "\r\n";
  }
  head += "\r\n";
  return head;
}

asio::awaitable<boost::system::error_code> accept_upgrade(WebSocketStream& ws, const Request& request,
                                                          std::string_view read_ahead) {
  tcp::socket& socket = boost::beast::get_lowest_layer(ws);
  // The stream takes bytes already read only together with a handshake to parse from them. The request was parsed
  // and checked by the server already, so the handshake is written again from the fields the answer is made of,
  // which leaves the rest of the stream's buffer to the frames that came with the request.
  std::string head = handshake_head(request);
  // The frames sent before the answer: those read with the request's head and those waiting on the socket as the
  // answer is made. A client that waits for the answer, as the protocol asks, has sent none.
  boost::system::error_code ignored;
  const std::size_t sent_before = read_ahead.size() + socket.available(ignored);
  if (sent_before > 0 && head.size() + sent_before > kBeastReadBuffer) {
    // More frames than the stream can take beside its handshake: refused, so the client hears why.
    bhttp::response<bhttp::string_body> refusal{bhttp::status::bad_request, 11};
    refusal.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    refusal.keep_alive(false);
    refusal.body() = std::string(kTooMuchReadAhead);
    refusal.prepare_payload();
    co_await bhttp::async_write(socket, refusal, asio::as_tuple(asio::use_awaitable));
    // The answer ends the client's stream; what it had sent is read and dropped, so that closing the socket does
    // not reset the connection before the client has read why.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    drop_waiting(socket);
    co_return bhttp::error::buffer_overflow;
  }
  if (read_ahead.empty()) {
    auto [ec] = co_await ws.async_accept(beast_request(request), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  const std::size_t lines = head.size();
  head += read_ahead;
  ws.next_layer().scan_read_ahead(std::span(reinterpret_cast<std::uint8_t*>(head.data()) + lines, read_ahead.size()));
  auto [ec] = co_await ws.async_accept(asio::buffer(head), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

bool lists_token(std::string_view value, std::string_view token) {
  return any_listed(value, [token](std::string_view piece) { return text::iequals_ascii(piece, token); });
}

}  // namespace tavrel::adapters::http
