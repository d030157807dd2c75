// The event framing of the event streams.
#include "adapters/http/sse.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/async/runtime.hpp"

namespace tavrel::adapters::http {
namespace {

TEST(EncodeSse, EachLineOfTheDataBecomesADataLine) {
  struct Case {
    std::string data;
    std::optional<std::string> id;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"a":1})", std::string("b-7"), "event: e\ndata: {\"a\":1}\nid: b-7\n\n"},
      {"one", std::nullopt, "event: e\ndata: one\n\n"},
      {"", std::nullopt, "event: e\ndata: \n\n"},
      {"a\nb", std::nullopt, "event: e\ndata: a\ndata: b\n\n"},
      {"a\rb", std::nullopt, "event: e\ndata: a\ndata: b\n\n"},
      {"a\r\nb", std::nullopt, "event: e\ndata: a\ndata: b\n\n"},           // CR LF is one break
      {"a\n\rb", std::nullopt, "event: e\ndata: a\ndata: \ndata: b\n\n"},   // LF CR is two
      {"a\n", std::nullopt, "event: e\ndata: a\ndata: \n\n"},
      {"\r\n", std::nullopt, "event: e\ndata: \ndata: \n\n"},
      {"한글\n줄", std::string("x-1"), "event: e\ndata: 한글\ndata: 줄\nid: x-1\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_sse(SseEvent{"e", c.data, c.id}), c.expected) << c.data;
}

TEST(EncodeSse, TheKeepAliveIsAComment) { EXPECT_EQ(sse_comment("keep-alive"), ": keep-alive\n\n"); }

// What waits when the reader comes goes out in one piece, in order, and the end still comes after it; a shared
// buffer written to several streams is left as it was.
TEST(EventStreamReader, TakesEveryWaitingChunkInOneReadAndKeepsTheEndForTheNext) {
  boost::asio::io_context io;
  auto shared = std::make_shared<const std::string>("event: e\ndata: 1\n\n");
  std::vector<std::shared_ptr<EventStream>> streams = {std::make_shared<EventStream>(io.get_executor()),
                                                       std::make_shared<EventStream>(io.get_executor())};
  for (auto& stream : streams) {
    async::block_on(io, [&]() -> boost::asio::awaitable<void> {
      EXPECT_TRUE(co_await stream->send(shared));
      EXPECT_TRUE(co_await stream->send(std::string(": keep-alive\n\n")));
      EXPECT_TRUE(co_await stream->send(shared));
    }());
    stream->finish();
  }
  for (auto& stream : streams) {
    std::vector<std::optional<std::string>> reads;
    async::block_on(io, [&]() -> boost::asio::awaitable<void> {
      reads.push_back(co_await stream->next());
      reads.push_back(co_await stream->next());
    }());
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0], "event: e\ndata: 1\n\n: keep-alive\n\nevent: e\ndata: 1\n\n");
    EXPECT_EQ(reads[1], std::nullopt);
  }
  EXPECT_EQ(*shared, "event: e\ndata: 1\n\n");

  // One chunk at a time when only one waits.
  auto single = std::make_shared<EventStream>(io.get_executor());
  std::vector<std::optional<std::string>> reads;
  async::block_on(io, [&]() -> boost::asio::awaitable<void> {
    EXPECT_TRUE(co_await single->send(std::string("a")));
    reads.push_back(co_await single->next());
    EXPECT_TRUE(co_await single->send(std::string("b")));
    reads.push_back(co_await single->next());
  }());
  EXPECT_EQ(reads, (std::vector<std::optional<std::string>>{"a", "b"}));
}

// The producer and the reader meet at the queue's limit: an end sent while the queue is full still comes after
// every chunk; a producer waiting for room is let go (false) when the reader closes; a send after the close fails
// at once and the reader sees the end.
TEST(EventStreamReader, TheEndAndTheCloseReachAProducerAndAReaderAtAFullQueue) {
  boost::asio::io_context io;
  auto full = std::make_shared<EventStream>(io.get_executor(), 2);
  async::block_on(io, [&]() -> boost::asio::awaitable<void> {
    EXPECT_TRUE(co_await full->send(std::string("a")));
    EXPECT_TRUE(co_await full->send(std::string("b")));
  }());
  full->finish();
  std::vector<std::optional<std::string>> reads;
  async::block_on(io, [&]() -> boost::asio::awaitable<void> {
    reads.push_back(co_await full->next());
    reads.push_back(co_await full->next());
  }());
  EXPECT_EQ(reads, (std::vector<std::optional<std::string>>{"ab", std::nullopt}));

  auto closing = std::make_shared<EventStream>(io.get_executor(), 1);
  std::optional<bool> waiting_send;
  async::block_on(io, [&]() -> boost::asio::awaitable<void> { EXPECT_TRUE(co_await closing->send(std::string("x"))); }());
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { waiting_send = co_await closing->send(std::string("y")); },
      boost::asio::detached);
  io.restart();
  io.poll();
  EXPECT_FALSE(waiting_send.has_value());  // no room: it waits
  closing->close();
  io.restart();
  io.run();
  EXPECT_EQ(waiting_send, false);
  std::optional<std::string> after = "unread";
  async::block_on(io, [&]() -> boost::asio::awaitable<void> {
    EXPECT_FALSE(co_await closing->send(std::string("z")));
    after = co_await closing->next();
  }());
  EXPECT_EQ(after, std::nullopt);
}

// Chunks come out as the very buffers that were sent, in order, so that a reader writes them without a copy.
TEST(EventStreamReader, WaitingChunksComeOutAsTheSharedBuffersThemselves) {
  boost::asio::io_context io;
  auto stream = std::make_shared<EventStream>(io.get_executor());
  auto first = std::make_shared<const std::string>("event: e\ndata: 1\n\n");
  auto second = std::make_shared<const std::string>("event: e\ndata: 2\n\n");
  std::optional<std::vector<EventStream::Chunk>> got;
  async::block_on(io, [&]() -> boost::asio::awaitable<void> {
    EXPECT_TRUE(co_await stream->send(first));
    EXPECT_TRUE(co_await stream->send(second));
    got = co_await stream->next_chunks();
  }());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<EventStream::Chunk>{first, second}));
}

}  // namespace
}  // namespace tavrel::adapters::http
