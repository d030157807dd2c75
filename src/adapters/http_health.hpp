#pragma once
// A minimal HTTP/1.1 server that answers GET /api/health; stands in until the router lands.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace tavrel::adapters {

struct HealthInfo {
  std::string engine;
  bool auth = false;
};

// Accepts connections until the acceptor is closed.
boost::asio::awaitable<void> serve_health(boost::asio::ip::tcp::acceptor& acceptor, HealthInfo info);

}  // namespace tavrel::adapters
