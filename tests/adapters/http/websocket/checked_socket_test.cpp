#include "adapters/http/websocket/checked_socket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "adapters/http/test_util.hpp"
#include "adapters/http/websocket/accept.hpp"

namespace tavrel::adapters::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A masked client close frame whose code is `code` (key 0x11 0x22 0x33 0x44, no reason).
std::string close_frame(std::uint16_t code) {
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  std::string f{static_cast<char>(0x88), static_cast<char>(0x82)};
  f.append(key, 4);
  f += static_cast<char>((code >> 8) ^ key[0]);
  f += static_cast<char>((code & 0xff) ^ key[1]);
  return f;
}

// Blocks until `n` bytes wait on the socket (at once on loopback; bounded all the same).
void wait_available(tcp::socket& s, std::size_t n) {
  boost::system::error_code ec;
  for (int i = 0; i < 5000 && s.available(ec) < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(s.available(ec), n);
}

// A read that ends on a close code's undecided high byte waits for the byte after it, looks at it without taking
// it, and only then hands its bytes on, mended when the two code 5000 or more.
TEST(CheckedSocket, AReadEndingOnAnUndecidedCodeWaitsForTheNextByte) {
  for (std::uint16_t code : {4999, 5000}) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    CheckedSocket server(acceptor.accept());
    const std::string frame = close_frame(code);

    asio::write(client, asio::buffer(frame.substr(0, 7)));  // up to the code's high byte
    wait_available(server.next_layer(), 7);
    std::string got(64, '\0');
    std::optional<std::size_t> read;
    server.async_read_some(asio::buffer(got), [&](boost::system::error_code ec, std::size_t n) {
      EXPECT_FALSE(ec) << ec.message();
      read = n;
    });
    io.poll();
    EXPECT_FALSE(read) << code << ": handed on before its code was decided";
    EXPECT_EQ(server.next_layer().available(), 0u);  // the seven bytes were taken

    asio::write(client, asio::buffer(frame.substr(7)));
    io.run_for(std::chrono::seconds(5));
    ASSERT_EQ(read, 7u) << code;
    const auto high = static_cast<std::uint8_t>(got[6] ^ 0x11);
    EXPECT_EQ(high, code >= 5000 ? 0x00 : 0x13) << code;
    EXPECT_EQ(server.next_layer().available(), 1u) << "the low byte was looked at, not taken";
  }
}

// A read that waits for the byte after an undecided code is still stopped by a cancel, whichever way it comes (the
// socket's cancel, as the fleet line's writer does at its end; a cancellation of the operation, as `||` does), and
// says so: a read handed on as done would leave the stream to start another one that nothing stops.
TEST(CheckedSocket, AReadWaitingForTheByteAfterACodeEndsWhenCancelled) {
  enum class Way { socket_cancel, operation_cancel, stream_read_cancel };
  const std::pair<Way, const char*> ways[] = {{Way::socket_cancel, "the socket's cancel"},
                                              {Way::operation_cancel, "the read's own cancellation"},
                                              {Way::stream_read_cancel, "a WebSocket read's cancellation"}};
  for (const auto& [way, name] : ways) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    WebSocketStream ws(acceptor.accept());
    CheckedSocket& server = ws.next_layer();
    asio::cancellation_signal signal;
    std::optional<boost::system::error_code> ended;
    boost::beast::flat_buffer message;
    std::string got(64, '\0');

    if (way == Way::stream_read_cancel) {
      std::optional<boost::system::error_code> accepted;
      const Request request = testing::make_request("GET", "/api/fleet/ws",
                                                    {{"Upgrade", "websocket"},
                                                     {"Connection", "Upgrade"},
                                                     {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                                     {"Sec-WebSocket-Version", "13"}});
      asio::co_spawn(io, accept_upgrade(ws, request, ""), [&](std::exception_ptr, boost::system::error_code ec) {
        accepted = ec;
      });
      io.run_for(std::chrono::seconds(5));
      io.restart();
      ASSERT_TRUE(accepted) << name;
      ASSERT_FALSE(*accepted) << name << ": " << accepted->message();
      ws.async_read(message, asio::bind_cancellation_slot(signal.slot(), [&](boost::system::error_code ec, std::size_t) {
                      ended = ec;
                    }));
    } else {
      auto handler = [&](boost::system::error_code ec, std::size_t) { ended = ec; };
      if (way == Way::operation_cancel) {
        server.async_read_some(asio::buffer(got), asio::bind_cancellation_slot(signal.slot(), handler));
      } else {
        server.async_read_some(asio::buffer(got), handler);
      }
    }
    const std::string frame = close_frame(5000);
    asio::write(client, asio::buffer(frame.substr(0, 7)));  // up to the code's high byte
    wait_available(server.next_layer(), 7);
    for (int i = 0; i < 5000 && server.next_layer().available() > 0; ++i) io.poll();
    ASSERT_EQ(server.next_layer().available(), 0u) << name << ": the seven bytes were taken";
    io.poll();
    ASSERT_FALSE(ended) << name << ": ended before its code was decided";

    if (way == Way::socket_cancel) {
      server.next_layer().cancel();
    } else {
      signal.emit(asio::cancellation_type::terminal);
    }
    io.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(ended) << name << ": the cancelled read went on";
    EXPECT_TRUE(*ended) << name << ": a cancelled read reported as done";
    if (way != Way::stream_read_cancel) {
      EXPECT_EQ(*ended, asio::error::operation_aborted) << name;
    }
  }
}

// A client that ends its sending inside a close frame ends the stream, wherever the frame is cut: after any of its
// bytes, a close code's undecided high byte (0x13) among them, whose look at the next byte meets the end.
TEST(CheckedSocket, AnEndInsideACloseFrameEndsTheStreamWhereverItIsCut) {
  const Request request = testing::make_request("GET", "/api/fleet/ws",
                                                {{"Upgrade", "websocket"},
                                                 {"Connection", "Upgrade"},
                                                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                                 {"Sec-WebSocket-Version", "13"}});
  for (std::uint16_t code : {0x1388, 0x03e8}) {
    const std::string frame = close_frame(code);
    for (std::size_t cut = 1; cut < frame.size(); ++cut) {
      SCOPED_TRACE("code " + std::to_string(code) + ", cut after byte " + std::to_string(cut));
      asio::io_context io;
      tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      tcp::socket client(io);
      client.connect(acceptor.local_endpoint());
      WebSocketStream ws(acceptor.accept());
      std::optional<boost::system::error_code> accepted;
      asio::co_spawn(io, accept_upgrade(ws, request, ""), [&](std::exception_ptr, boost::system::error_code ec) {
        accepted = ec;
      });
      io.run_for(std::chrono::seconds(5));
      io.restart();
      ASSERT_TRUE(accepted && !*accepted);
      std::optional<boost::system::error_code> ended;
      boost::beast::flat_buffer message;
      ws.async_read(message, [&](boost::system::error_code ec, std::size_t) { ended = ec; });
      asio::write(client, asio::buffer(frame.substr(0, cut)));
      wait_available(ws.next_layer().next_layer(), cut);
      for (int i = 0; i < 5000 && ws.next_layer().next_layer().available() > 0; ++i) io.poll();
      io.poll();
      ASSERT_FALSE(ended) << "ended before the client's end";
      client.shutdown(tcp::socket::shutdown_send);
      for (int i = 0; i < 5000 && !ended; ++i) {
        io.run_for(std::chrono::milliseconds(1));
      }
      ASSERT_TRUE(ended) << "the read went on past the client's end";
      EXPECT_TRUE(*ended);
    }
  }
}

}  // namespace
}  // namespace tavrel::adapters::http
