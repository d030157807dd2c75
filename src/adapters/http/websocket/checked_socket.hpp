#pragma once
// The TCP socket under every WebSocket stream of the hub: reads pass through a CloseCodeScan, so that a client's
// close frame with a code the protocol forbids (5000 and above) is refused like every other forbidden code (1002)
// instead of being echoed. Writes and everything else go to the socket as they are.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include "adapters/http/websocket/close_code_scan.hpp"

namespace tavrel::adapters::http {

class CheckedSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using next_layer_type = boost::asio::ip::tcp::socket;

  explicit CheckedSocket(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  next_layer_type& next_layer() noexcept { return socket_; }
  const next_layer_type& next_layer() const noexcept { return socket_; }

  // Bytes of the client that were read before the stream took the socket (frames sent with the upgrade request):
  // scanned in place like those read here. When they end on a close code only the next byte decides, that byte is
  // looked at (not taken) if it has come; if it has not, the code counts as forbidden (a client that sends frames
  // before its handshake is answered, which the protocol forbids, and stops inside a close code gets 1002).
  void scan_read_ahead(std::span<std::uint8_t> bytes);

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOp<MutableBuffers>{*this, buffers}, token, socket_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  // One read: from the socket into the caller's buffers, then the scan; when the read ends on an undecided code,
  // one byte is peeked at to settle it before the bytes are handed on.
  template <class MutableBuffers>
  struct ReadOp {
    CheckedSocket& self_socket;
    MutableBuffers buffers;
    enum class Step { start, read, peek } step = Step::start;
    std::size_t got = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      switch (step) {
        case Step::start:
          step = Step::read;
          self_socket.socket_.async_read_some(buffers, std::move(self));
          return;
        case Step::read: {
          got = n;
          std::size_t left = n;
          for (auto it = boost::asio::buffer_sequence_begin(buffers);
               left > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::mutable_buffer b = *it;
            const std::size_t take = std::min(left, b.size());
            self_socket.scan_.scan(std::span(static_cast<std::uint8_t*>(b.data()), take));
            left -= take;
          }
          if (ec || !self_socket.scan_.undecided()) {
            self.complete(ec, got);
            return;
          }
          step = Step::peek;
          // The byte lands in the socket, not in this operation, which moves with `self`.
          self_socket.socket_.async_receive(boost::asio::buffer(self_socket.next_),
                                            boost::asio::socket_base::message_peek, std::move(self));
          return;
        }
        case Step::peek:
          // A failed look ends the read with its failure, the bytes handed on with it. Handed on as done, they would
          // have the stream start another read that may never end: a cancel would not reach it, and a look that met
          // the end of the stream leaves the socket marked as read dry, so that the next read waits for bytes or an
          // end that have come already. A peer's end inside a close code ends the connection, as inside any frame.
          if (ec || n != 1) {
            self.complete(ec ? ec : boost::asio::error::eof, got);
            return;
          }
          self_socket.scan_.settle(self_socket.next_[0]);
          self.complete({}, got);
          return;
      }
    }
  };

  boost::asio::ip::tcp::socket socket_;
  CloseCodeScan scan_;
  std::array<std::uint8_t, 1> next_{};  // the byte a read looks at ahead (one read at a time, as on any stream)
};

// The WebSocket closing handshake's end on the socket underneath (found by Beast through argument lookup).
inline void teardown(boost::beast::role_type role, CheckedSocket& socket, boost::system::error_code& ec) {
  boost::beast::websocket::teardown(role, socket.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, CheckedSocket& socket, TeardownHandler&& handler) {
  boost::beast::websocket::async_teardown(role, socket.next_layer(), std::forward<TeardownHandler>(handler));
}

// The hub's WebSocket streams: the terminal's and the fleet line's alike.
using WebSocketStream = boost::beast::websocket::stream<CheckedSocket>;

}  // namespace tavrel::adapters::http
