#pragma once
// The listening socket of the HTTP server, bound at start-up before anything else is built, so that a busy
// port is the first thing reported.
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/core/result.hpp"

namespace tavrel::bootstrap {

inline constexpr std::string_view kUnresolvedText = "could not resolve to any address";
inline constexpr std::string_view kBindSetting = "TAVREL_BIND";

// Resolves "host:port" (an IPv6 host in brackets, a decimal port) and binds and listens on the first address that accepts.
// A text that is no address is refused as "TAVREL_BIND=<text>: " and "invalid socket address", "invalid port value"
// or "could not resolve to any address"; a failed bind is "<text>: " and the last attempt's system error.
// Nothing is accepted yet: connections wait in the backlog until the server runs.
Result<boost::asio::ip::tcp::acceptor> bind_listener(const boost::asio::any_io_executor& ex, std::string_view bind);

}  // namespace tavrel::bootstrap
