#include "adapters/http/websocket/accept.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/stream_traits.hpp>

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

// A masked client close frame with a code and a short reason.
std::string client_close(std::uint16_t code) {
  const std::string payload = std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + "bye";
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  std::string f{static_cast<char>(0x88), static_cast<char>(0x80 | payload.size())};
  f.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

struct Outcome {
  std::string answer_head;  // what the client read up to the blank line (and the body, for a refusal)
  boost::system::error_code accept_error;
  std::string first_message;               // what the stream read first, after a good handshake
  std::optional<std::uint16_t> close_code;  // the code of the close frame the server sent, if it sent one
};

// Runs the handshake of `request` on a loopback connection whose client has sent `read_ahead` right after its
// head (the server side gets those bytes as the HTTP server hands them over, beside the request it parsed) and
// `waiting`, which is still on the socket when the handshake is answered. Once the client has read the answer it
// sends the parts of `later`, each once the server has taken the one before off the socket, then reads the
// server's frames up to its close frame or the end.
Outcome handshake(const Request& request, const std::string& read_ahead, const std::string& waiting = "",
                  const std::vector<std::string>& later = {}) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  WebSocketStream ws(acceptor.accept());
  if (!waiting.empty()) {
    asio::write(client, asio::buffer(waiting));
    // On loopback the bytes are there at once; the wait is bounded all the same.
    boost::system::error_code ec;
    for (int i = 0; i < 5000 && boost::beast::get_lowest_layer(ws).available(ec) < waiting.size(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Outcome out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    out.accept_error = co_await accept_upgrade(ws, request, read_ahead);
    if (!out.accept_error && (!(read_ahead + waiting).empty() || !later.empty())) {
      boost::beast::flat_buffer message;
      auto [ec, n] = co_await ws.async_read(message, asio::as_tuple(asio::use_awaitable));
      if (!ec) out.first_message = boost::beast::buffers_to_string(message.data());
    }
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(ws).close(ignored);
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::string got;
    char chunk[4096];
    auto more = [&]() -> asio::awaitable<bool> {
      auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      got.append(chunk, n);
      co_return true;
    };
    while (got.find("\r\n\r\n") == std::string::npos && co_await more()) {
    }
    const std::size_t end = got.find("\r\n\r\n");
    if (!got.starts_with("HTTP/1.1 101") || end == std::string::npos) {
      while (co_await more()) {
      }
      out.answer_head = got;
      co_return;
    }
    out.answer_head = got.substr(0, end + 4);
    std::string frames = got.substr(end + 4);
    for (std::size_t i = 0; i < later.size(); ++i) {
      if (i > 0) {
        boost::system::error_code ec;
        while (boost::beast::get_lowest_layer(ws).available(ec) > 0 && !ec)
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      co_await asio::async_write(client, asio::buffer(later[i]), asio::as_tuple(asio::use_awaitable));
    }
    // Server frames are unmasked and, here, short; the close frame is the last the server sends.
    for (;;) {
      if (frames.size() >= 2) {
        const std::size_t len = static_cast<unsigned char>(frames[1]) & 0x7F;
        if (frames.size() >= 2 + len) {
          if ((static_cast<unsigned char>(frames[0]) & 0x0F) == 0x8) {
            if (len >= 2)
              out.close_code = static_cast<std::uint16_t>((static_cast<unsigned char>(frames[2]) << 8) |
                                                          static_cast<unsigned char>(frames[3]));
            break;
          }
          frames.erase(0, 2 + len);
          continue;
        }
      }
      got.clear();
      if (!co_await more()) break;
      frames += got;
    }
    boost::system::error_code ignored;
    client.close(ignored);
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

// Frames a client sends before the answer reach the stream, however long the head was; only frames that could not
// fit the stream's buffer beside the handshake lines, counted wherever they wait, are refused, with an answer.
TEST(AcceptUpgrade, FramesSentWithTheHeadAreReadWhateverTheHeadsSize) {
  const std::string hello = R"({"node":"n1","os":"linux"})";
  const std::string frame = client_frame(hello);
  std::string frames_16k;
  while (frames_16k.size() < 16 * 1024) frames_16k += frame;
  struct Case {
    const char* name;
    std::size_t cookie_bytes;
    std::string read_ahead;
    bool upgraded;
    bool fill_buffer = false;  // a frame sized to take the stream's buffer to its last byte
    std::string waiting = "";  // still on the socket as the handshake is answered
  };
  const Case cases[] = {
      {"short head, no frame", 0, "", true},
      {"short head and a frame", 0, frame, true},
      {"a head of about 1.5 KiB and a frame", 1500, frame, true},
      {"a head of 6 KiB and a frame", 6000, frame, true},
      {"a head of 6 KiB, no frame", 6000, "", true},
      {"a 6 KiB head and a frame that fills the buffer", 6000, "", true, true},
      {"frames past the stream's buffer", 100, client_frame(std::string(1500, 'f')), false},
      // Bytes that came before the answer count wherever they wait: read with the head or still on the socket.
      {"a frame waiting on the socket", 4000, "", true, false, frame},
      {"a frame split between the head's read and the socket", 4000, frame.substr(0, 10), true, false,
       frame.substr(10)},
      {"16 KiB of frames after a 4 KiB head, none read with it", 4000, "", false, false, frames_16k},
      {"frames that fit one by one but not together", 100, client_frame(std::string(700, 'a')), false, false,
       client_frame(std::string(800, 'b'))},
  };
  for (const auto& c : cases) {
    Request request = upgrade_request(c.cookie_bytes);
    std::string read_ahead = c.read_ahead;
    std::string expect_message = (read_ahead + c.waiting).empty() ? "" : hello;
    if (c.fill_buffer) {
      const std::size_t room = kBeastReadBuffer - handshake_head(request).size();
      expect_message = std::string(room - 8, 'p');  // 2 bytes of head, 2 of length, 4 of mask
      read_ahead = client_frame(expect_message);
      ASSERT_EQ(read_ahead.size(), room) << c.name;
    }
    const Outcome out = handshake(request, read_ahead, c.waiting);
    if (c.upgraded) {
      EXPECT_FALSE(out.accept_error) << c.name << ": " << out.accept_error.message();
      EXPECT_TRUE(out.answer_head.starts_with("HTTP/1.1 101")) << c.name << ": " << out.answer_head.substr(0, 80);
      EXPECT_NE(out.answer_head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos)
          << c.name;
      if (!expect_message.empty()) {
        EXPECT_EQ(out.first_message, expect_message) << c.name;
      }
    } else {
      EXPECT_TRUE(out.accept_error) << c.name;
      EXPECT_TRUE(out.answer_head.starts_with("HTTP/1.1 400")) << c.name << ": " << out.answer_head.substr(0, 80);
      EXPECT_NE(out.answer_head.find(kTooMuchReadAhead), std::string::npos) << c.name;
    }
  }
}

// A client's close code is echoed when the protocol allows it and answered 1002 otherwise (5000 and above too, which
// Beast alone would echo), however its frame reaches the stream: after the answer, with the head, or split right
// after the code's high byte across the head's read and the socket or across two reads of the stream.
TEST(AcceptUpgrade, CloseCodesTheProtocolForbidsAreAnswered1002) {
  const std::uint16_t codes[] = {999, 1004, 1005, 1006, 1015, 2999, 3000, 4999, 5000, 65535};
  enum class Way { after, with_head, head_then_waiting, head_then_later, across_reads };
  const std::pair<Way, const char*> ways[] = {{Way::after, "after the answer"},
                                              {Way::with_head, "with the head"},
                                              {Way::head_then_waiting, "split: head's read, then waiting"},
                                              {Way::head_then_later, "split: head's read, then after the answer"},
                                              {Way::across_reads, "split across two reads"}};
  const Request request = upgrade_request(0);
  for (std::uint16_t code : codes) {
    const bool allowed = code >= 3000 && code <= 4999;
    const std::string close = client_close(code);
    const std::string head = close.substr(0, 7);  // up to the code's high byte
    const std::string rest = close.substr(7);
    for (const auto& [way, name] : ways) {
      Outcome out;
      switch (way) {
        case Way::after: out = handshake(request, "", "", {close}); break;
        case Way::with_head: out = handshake(request, close); break;
        case Way::head_then_waiting: out = handshake(request, head, rest); break;
        case Way::head_then_later: out = handshake(request, head, "", {rest}); break;
        case Way::across_reads: out = handshake(request, "", "", {head, rest}); break;
      }
      // A client that stops inside a close code before its handshake is answered leaves a high byte of 0x13 (4864
      // to 5119) undecided: it counts as forbidden.
      const bool undecided = way == Way::head_then_later && (code >> 8) == 0x13;
      const std::uint16_t want = allowed && !undecided ? code : 1002;
      EXPECT_FALSE(out.accept_error) << code << " " << name;
      EXPECT_EQ(out.close_code, want) << code << " " << name;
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

// The upgrade fields list their tokens separated by commas, with blanks around them and ASCII case ignored; a token is
// a whole piece, never part of one.
TEST(UpgradeFields, AValueListsATokenAsAWholePiece) {
  struct Case {
    std::string_view value;
    std::string_view token;
    bool listed;
  };
  const Case cases[] = {
      {"upgrade", "upgrade", true},
      {"Upgrade", "upgrade", true},
      {"keep-alive, Upgrade", "upgrade", true},
      {" \tUPGRADE\t ,keep-alive", "upgrade", true},
      {",,websocket,", "websocket", true},
      {"13", "13", true},
      {"8, 13", "13", true},
      {"keep-alive", "upgrade", false},
      {"upgrader", "upgrade", false},
      {"up grade", "upgrade", false},
      {"keep-alive upgrade", "upgrade", false},
      {"", "upgrade", false},
      {",", "websocket", false},
      {"131", "13", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lists_token(c.value, c.token), c.listed) << '"' << c.value << "\" lists \"" << c.token << '"';
  }
}

}  // namespace
}  // namespace tavrel::adapters::http
