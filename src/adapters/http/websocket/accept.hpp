#pragma once
// The WebSocket handshake of an upgrade route: the HTTP server has read the request already and hands the socket
// over (UpgradeHandler); this answers the handshake from that request.
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "adapters/http/message.hpp"

namespace tavrel::adapters::http {

using WebSocketStream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

// The request as Beast's message: method, target (path and query), HTTP/1.1 and every header as it came.
boost::beast::http::request<boost::beast::http::empty_body> beast_request(const Request& request);

// Answers the handshake of `request` on `ws`. The request goes to Beast as a message, so a head of any size the
// server accepted is accepted here too (a head handed over as bytes must fit Beast's read buffer of 1,536 bytes).
// Bytes the client sent past the head (a frame it did not wait to send) can only be handed over with the head as
// bytes: with such bytes the head and they must fit that buffer, else the handshake fails.
boost::asio::awaitable<boost::system::error_code> accept_upgrade(WebSocketStream& ws, const Request& request,
                                                                 std::string_view read_ahead);

}  // namespace tavrel::adapters::http
