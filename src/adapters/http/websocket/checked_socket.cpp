#include "adapters/http/websocket/checked_socket.hpp"

namespace tavrel::adapters::http {

void CheckedSocket::scan_read_ahead(std::span<std::uint8_t> bytes) {
  scan_.scan(bytes);
  if (!scan_.undecided()) return;
  // Only a byte that has come is looked at: the handshake's answer never waits for the client.
  boost::system::error_code ec;
  std::array<std::uint8_t, 1> next{};
  if (socket_.available(ec) > 0 && !ec &&
      socket_.receive(boost::asio::buffer(next), boost::asio::socket_base::message_peek, ec) == 1 && !ec) {
    scan_.settle(next[0]);
  } else {
    scan_.settle_forbidden();
  }
}

}  // namespace tavrel::adapters::http
