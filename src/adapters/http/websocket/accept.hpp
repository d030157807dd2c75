#pragma once
// The WebSocket handshake of an upgrade route: the HTTP server has read the request already and hands the socket
// over (UpgradeHandler); this answers the handshake from that request.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "adapters/http/message.hpp"
#include "adapters/http/websocket/checked_socket.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::http {

// Whether one of the comma-separated pieces of a header value, trimmed, satisfies `matches` (an upgrade's fields:
// Connection, Upgrade, Sec-WebSocket-Version and -Protocol).
template <class F>
bool any_listed(std::string_view value, F matches) {
  std::size_t start = 0;
  for (;;) {
    auto comma = value.find(',', start);
    auto piece = text::trim(value.substr(start, comma == std::string_view::npos ? value.npos : comma - start));
    if (matches(piece)) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

// Whether a comma-separated header value lists `token`, ASCII case ignored ("keep-alive, Upgrade" lists "upgrade").
bool lists_token(std::string_view value, std::string_view token);

// The request as Beast's message: method, target (path and query), HTTP/1.1 and every header as it came.
boost::beast::http::request<boost::beast::http::empty_body> beast_request(const Request& request);

// Beast's read buffer of a WebSocket stream (its tcp_frame_size), which bytes handed over with a handshake are
// copied into.
inline constexpr std::size_t kBeastReadBuffer = 1536;

// The handshake lines the stream is handed with bytes read past the head: the request line and the fields the
// handshake answer is made from (Host, Connection, Upgrade, the Sec-WebSocket- key, version and extensions,
// Expect), as the request gave them. Exposed for tests.
std::string handshake_head(const Request& request);

// The plain-text 400 answer to a request that sent more frames before its handshake was answered than the stream
// can take in with it.
inline constexpr std::string_view kTooMuchReadAhead = "Too many bytes sent before the WebSocket handshake was answered";

// Answers the handshake of `request` on `ws`. The request goes to Beast as a message, so a head of any size the
// server accepted is accepted here too. Bytes the client sent past the head (frames it did not wait to send) go to
// the stream's own read buffer (1,536 bytes), after the handshake lines (handshake_head) it is parsed from there.
// The frames sent before the answer are those bytes and the ones waiting on the socket as the answer is made:
// when they do not fit beside those lines, however they were split between the two, the request is refused with a
// 400 (kTooMuchReadAhead), the bytes that came are dropped (up to 256 KiB), and the result is buffer_overflow.
boost::asio::awaitable<boost::system::error_code> accept_upgrade(WebSocketStream& ws, const Request& request,
                                                                 std::string_view read_ahead);

}  // namespace tavrel::adapters::http
