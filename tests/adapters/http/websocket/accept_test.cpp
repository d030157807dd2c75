#include "adapters/http/websocket/accept.hpp"

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "adapters/http/test_util.hpp"

namespace tavrel::adapters::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A masked client text frame (a zero mask, so the payload goes as it is).
std::string client_frame(std::string_view payload) {
  std::string f;
  f += static_cast<char>(0x81);
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  }
  f += std::string(4, '\0');
  f += payload;
  return f;
}

struct Outcome {
  std::string answer_head;  // what the client read up to the blank line (and the body, for a refusal)
  boost::system::error_code accept_error;
  std::string first_message;  // what the stream read first, after a good handshake
};

// Runs the handshake of `request` on a loopback connection whose client has sent `read_ahead` right after its
// head: the server side gets the bytes as the HTTP server hands them over, beside the request it parsed.
Outcome handshake(const Request& request, const std::string& read_ahead) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  WebSocketStream ws(acceptor.accept());
  Outcome out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    out.accept_error = co_await accept_upgrade(ws, request, read_ahead);
    if (out.accept_error) {
      boost::system::error_code ignored;
      ws.next_layer().close(ignored);
      co_return;
    }
    if (read_ahead.empty()) co_return;
    boost::beast::flat_buffer message;
    auto [ec, n] = co_await ws.async_read(message, asio::as_tuple(asio::use_awaitable));
    if (!ec) out.first_message = boost::beast::buffers_to_string(message.data());
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // The client's frames went out with its head; the handshake answer is then all it reads.
    std::string answer;
    char chunk[4096];
    for (;;) {
      auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      answer.append(chunk, n);
      if (answer.starts_with("HTTP/1.1 101") && answer.find("\r\n\r\n") != std::string::npos) break;
    }
    out.answer_head = answer;
  }, asio::detached);
  io.run();
  return out;
}

Request upgrade_request(std::size_t cookie_bytes) {
  Request r = testing::make_request("GET", "/api/fleet/ws?x=1",
                                    {{"Upgrade", "websocket"},
                                     {"Connection", "Upgrade"},
                                     {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                     {"Sec-WebSocket-Version", "13"}});
  if (cookie_bytes > 0) r.headers.add("Cookie", "c=" + std::string(cookie_bytes, 'v'));
  return r;
}

// Frames a client sends in the same write as its upgrade reach the stream, however long the head was; only frames
// that could not fit the stream's buffer beside the handshake lines are refused, with an answer.
TEST(AcceptUpgrade, FramesSentWithTheHeadAreReadWhateverTheHeadsSize) {
  const std::string hello = R"({"node":"n1","os":"linux"})";
  struct Case {
    const char* name;
    std::size_t cookie_bytes;
    std::string read_ahead;
    bool upgraded;
    bool fill_buffer = false;  // a frame sized to take the stream's buffer to its last byte
  };
  const Case cases[] = {
      {"short head, no frame", 0, "", true},
      {"short head and a frame", 0, client_frame(hello), true},
      {"a head of about 1.5 KiB and a frame", 1500, client_frame(hello), true},
      {"a head of 6 KiB and a frame", 6000, client_frame(hello), true},
      {"a head of 6 KiB, no frame", 6000, "", true},
      {"a 6 KiB head and a frame that fills the buffer", 6000, "", true, true},
      {"frames past the stream's buffer", 100, client_frame(std::string(1500, 'f')), false},
  };
  for (const auto& c : cases) {
    Request request = upgrade_request(c.cookie_bytes);
    std::string read_ahead = c.read_ahead;
    std::string expect_message = read_ahead.empty() ? "" : hello;
    if (c.fill_buffer) {
      const std::size_t room = kBeastReadBuffer - handshake_head(request).size();
      expect_message = std::string(room - 8, 'p');  // 2 bytes of head, 2 of length, 4 of mask
      read_ahead = client_frame(expect_message);
      ASSERT_EQ(read_ahead.size(), room) << c.name;
    }
    const Outcome out = handshake(request, read_ahead);
    if (c.upgraded) {
      EXPECT_FALSE(out.accept_error) << c.name << ": " << out.accept_error.message();
      EXPECT_TRUE(out.answer_head.starts_with("HTTP/1.1 101")) << c.name << ": " << out.answer_head.substr(0, 80);
      EXPECT_NE(out.answer_head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos)
          << c.name;
      if (!read_ahead.empty()) {
        EXPECT_EQ(out.first_message, expect_message) << c.name;
      }
    } else {
      EXPECT_TRUE(out.accept_error) << c.name;
      EXPECT_TRUE(out.answer_head.starts_with("HTTP/1.1 400")) << c.name << ": " << out.answer_head.substr(0, 80);
      EXPECT_NE(out.answer_head.find(kTooMuchReadAhead), std::string::npos) << c.name;
    }
  }
}

// The handshake lines carry what the answer is made of and nothing of the head's bulk.
TEST(AcceptUpgrade, HandshakeLinesKeepOnlyTheFieldsTheAnswerIsMadeOf) {
  Request request = upgrade_request(6000);
  request.headers.add("Sec-WebSocket-Extensions", "permessage-deflate");
  request.headers.add("Authorization", "Bearer " + std::string(4000, 't'));
  const std::string head = handshake_head(request);
  EXPECT_EQ(head,
            "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nhost: 127.0.0.1:8788\r\n"
            "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n");
}

}  // namespace
}  // namespace tavrel::adapters::http
