// The requests the terminal socket route upgrades, and the subprotocol it names.
#include "adapters/api/terminal/socket.hpp"

#include <gtest/gtest.h>

namespace tavrel::adapters::http_terminal {
namespace {

TEST(TerminalSocket, UpgradeRequestsAndTheSubprotocol) {
  auto request = [](std::vector<std::pair<std::string, std::string>> headers) {
    http::Request r;
    r.method = "GET";
    for (auto& [k, v] : headers) r.headers.add(k, v);
    return r;
  };
  const std::pair<std::string, std::string> key{"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="};
  EXPECT_TRUE(is_websocket_upgrade(request({{"upgrade", "WebSocket"}, {"connection", "keep-alive, Upgrade"}, key})));
  EXPECT_FALSE(is_websocket_upgrade(request({{"connection", "Upgrade"}, key})));
  EXPECT_FALSE(is_websocket_upgrade(request({{"upgrade", "websocket"}, {"connection", "Upgrade"}})));
  EXPECT_TRUE(offers_subprotocol(request({{"sec-websocket-protocol", "chat, tavrel-term.v1"}})));
  EXPECT_FALSE(offers_subprotocol(request({{"sec-websocket-protocol", "tavrel-term.v2"}})));
  EXPECT_FALSE(offers_subprotocol(request({})));
}

}  // namespace
}  // namespace tavrel::adapters::http_terminal
