#include "adapters/http/websocket/accept.hpp"

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

namespace tavrel::adapters::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// Beast's read buffer of a WebSocket stream, which a head handed over as bytes is copied into.
constexpr std::size_t kBeastReadBuffer = 1536;

std::string target_of(const Request& request) {
  std::string target = request.path;
  if (!request.query.empty()) target += "?" + request.query;
  return target;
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

asio::awaitable<boost::system::error_code> accept_upgrade(WebSocketStream& ws, const Request& request,
                                                          std::string_view read_ahead) {
  if (read_ahead.empty()) {
    auto [ec] = co_await ws.async_accept(beast_request(request), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  std::string head = request.method + " " + target_of(request) + " HTTP/1.1\r\n";
  for (const auto& h : request.headers) head += h.name + ": " + h.value + "\r\n";
  head += "\r\n";
  head += read_ahead;
  if (head.size() > kBeastReadBuffer) co_return bhttp::error::buffer_overflow;
  auto [ec] = co_await ws.async_accept(asio::buffer(head), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

}  // namespace tavrel::adapters::http
