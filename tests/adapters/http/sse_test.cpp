// The event framing of the event streams.
#include "adapters/http/sse.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/chunk_encode.hpp>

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


// A connection for the direct path: takes at most `room` bytes in all, or fails, or is not to be touched from
// here; keeps what it took.
struct FakeConnection final : DirectWriter {
  bool on_own_thread = true;
  std::size_t room = std::string::npos;
  boost::system::error_code failure;
  std::string wire;
  int calls = 0;

  bool here() const override { return on_own_thread; }
  std::size_t write_some(std::span<const boost::asio::const_buffer> parts, boost::system::error_code& ec) override {
    ++calls;
    if (failure) {
      ec = failure;
      return 0;
    }
    std::size_t taken = 0;
    for (const auto& part : parts) {
      const std::size_t n = std::min(part.size(), room - wire.size());
      wire.append(static_cast<const char*>(part.data()), n);
      taken += n;
    }
    if (taken == 0) ec = boost::asio::error::would_block;
    return taken;
  }
};

// The framing the connection writes a batch of chunks with: one HTTP chunk.
std::string framed(std::string_view payload) {
  return boost::beast::buffers_to_string(boost::beast::http::make_chunk(boost::asio::buffer(payload)));
}

// A reader that waits with nothing in hand lets the producer's send write the chunk itself, framed as the
// connection frames it; whatever the connection does not take reaches the reader, the rest of a chunk first and
// as it is. A connection not to be touched from the producer's thread, one that is full and one that failed
// leave the chunk to the reader, as before.
TEST(EventStreamDirect, ASendWritesStraightWhenTheReaderWaitsAndLeavesTheRestToIt) {
  const std::string first = "event: e\ndata: 123456789\n\n";
  const std::string second = "event: e\ndata: 22\n\n";
  const std::string whole = framed(first);  // "1a\r\n...\r\n": the size in lower-case hex
  struct Case {
    std::string name;
    bool on_own_thread;
    std::size_t room;
    boost::system::error_code failure;
    std::string wire;                     // what the send wrote itself
    std::optional<std::string> left;      // the rest the reader is handed; none when it never wakes before the end
    std::vector<std::string> queued;      // the chunks the reader is handed
    int calls_after_second;               // writes tried once a second chunk was sent
  };
  const Case cases[] = {
      {"taken whole", true, std::string::npos, {}, whole + framed(second), std::nullopt, {}, 2},
      {"taken in part", true, 7, {}, whole.substr(0, 7), whole.substr(7), {second}, 1},
      {"ends in the CR LF", true, whole.size() - 1, {}, whole.substr(0, whole.size() - 1), "\n", {second}, 1},
      {"full", true, 0, {}, "", "", {first, second}, 1},
      {"failed", true, std::string::npos, boost::asio::error::broken_pipe, "", "", {first, second}, 1},
      {"another thread", false, std::string::npos, {}, "", "", {first, second}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto stream = std::make_shared<EventStream>(io.get_executor());
    FakeConnection connection;
    connection.on_own_thread = c.on_own_thread;
    connection.room = c.room;
    connection.failure = c.failure;
    stream->set_direct_writer(&connection);

    std::optional<std::optional<EventStream::Batch>> got;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { got = co_await stream->next_batch(); }, boost::asio::detached);
    io.poll();  // the reader now waits
    ASSERT_FALSE(got.has_value());
    async::block_on(io, [&]() -> boost::asio::awaitable<void> { EXPECT_TRUE(co_await stream->send(first)); }());
    io.restart();
    io.poll();
    // The second chunk comes while the reader holds the first's rest (if it woke) or still waits (if not).
    async::block_on(io, [&]() -> boost::asio::awaitable<void> { EXPECT_TRUE(co_await stream->send(second)); }());
    EXPECT_EQ(connection.wire, c.wire);
    EXPECT_EQ(connection.calls, c.calls_after_second);

    EXPECT_EQ(stream->direct_counts().whole, c.left ? 0u : 2u);

    // Whatever the reader is handed, up to the end.
    stream->finish();
    io.restart();
    io.poll();
    ASSERT_TRUE(got.has_value());
    std::string left;
    std::vector<std::string> queued;
    for (std::optional<EventStream::Batch> batch = std::move(*got); batch;) {
      left += batch->framed;
      for (const auto& chunk : batch->chunks) queued.push_back(*chunk);
      batch = async::block_on(io, stream->next_batch());
    }
    EXPECT_EQ(left, c.left.value_or(""));
    EXPECT_EQ(queued, c.queued);
  }
}

// A close (the server stops) right after a send was written in part: the reader still gets the rest, and then the
// end, so that the last chunk follows whole chunks only.
TEST(EventStreamDirect, TheRestOfAChunkBegunOutlastsTheClose) {
  const std::string chunk = "event: e\ndata: 1\n\n";
  boost::asio::io_context io;
  auto stream = std::make_shared<EventStream>(io.get_executor());
  FakeConnection connection;
  connection.room = 3;
  stream->set_direct_writer(&connection);
  std::vector<std::optional<EventStream::Batch>> got;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        got.push_back(co_await stream->next_batch());
        got.push_back(co_await stream->next_batch());
      },
      boost::asio::detached);
  io.poll();
  async::block_on(io, [&]() -> boost::asio::awaitable<void> { EXPECT_TRUE(co_await stream->send(chunk)); }());
  stream->close();
  io.restart();
  io.run();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got[0].has_value());
  EXPECT_EQ(connection.wire + got[0]->framed, framed(chunk));
  EXPECT_TRUE(got[0]->chunks.empty());
  EXPECT_FALSE(got[1].has_value());
}

// Only a reader waiting with nothing in hand lets a send write: not before it first waits, not while it holds a
// batch (it is writing it), not after the end or the close, and not once the writer is removed.
TEST(EventStreamDirect, NoDirectWriteWhileTheReaderIsBusyOrTheStreamIsOver) {
  const std::string chunk = "event: e\ndata: 1\n\n";
  enum class Moment { before_the_reader_waits, reader_holds_a_batch, after_close, writer_removed };
  for (Moment moment : {Moment::before_the_reader_waits, Moment::reader_holds_a_batch, Moment::after_close,
                        Moment::writer_removed}) {
    SCOPED_TRACE(static_cast<int>(moment));
    boost::asio::io_context io;
    auto stream = std::make_shared<EventStream>(io.get_executor());
    FakeConnection connection;
    stream->set_direct_writer(&connection);
    std::optional<bool> sent;
    const auto send = [&] {
      async::block_on(io, [&]() -> boost::asio::awaitable<void> { sent = co_await stream->send(chunk); }());
      io.restart();
    };
    switch (moment) {
      case Moment::before_the_reader_waits:
        send();
        break;
      case Moment::reader_holds_a_batch:
        async::block_on(io, [&]() -> boost::asio::awaitable<void> {
          EXPECT_TRUE(co_await stream->send(std::string("x")));
          auto held = co_await stream->next_batch();  // taken, not yet written
          EXPECT_TRUE(held.has_value());
          sent = co_await stream->send(chunk);
        }());
        break;
      case Moment::after_close:
      case Moment::writer_removed: {
        boost::asio::co_spawn(
            io, [&]() -> boost::asio::awaitable<void> { (void)co_await stream->next_batch(); }, boost::asio::detached);
        io.poll();
        io.restart();
        if (moment == Moment::after_close) {
          stream->close();
        } else {
          stream->set_direct_writer(nullptr);
        }
        send();
        break;
      }
    }
    EXPECT_EQ(connection.calls, 0);
    EXPECT_EQ(sent, moment != Moment::after_close);
    io.run();
  }
}

// An offer never waits: it writes straight to a waiting reader's connection or queues as a send would, refuses a
// chunk the full queue has no room for (the chunk then goes nowhere, and what was queued stays as it was), and
// refuses everything once the reader has gone.
TEST(EventStreamOffer, WritesOrQueuesOrRefusesWithoutWaiting) {
  using Offer = EventStream::Offer;
  const auto chunk = [](std::string text) { return std::make_shared<const std::string>(std::move(text)); };
  struct Case {
    std::string name;
    bool reader_waits;        // with a connection to write to
    std::size_t queued;       // chunks queued before the offer (capacity 2)
    bool closed;
    Offer expect;
    std::string wire;                 // what the offer wrote itself
    std::vector<std::string> after;   // what the reader is handed then, up to the end
  };
  const Case cases[] = {
      {"reader waits", true, 0, false, Offer::taken, framed("new"), {}},
      {"room in the queue", false, 1, false, Offer::taken, "", {"q0", "new"}},
      {"queue full", false, 2, false, Offer::full, "", {"q0", "q1"}},
      {"closed", false, 1, true, Offer::closed, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto stream = std::make_shared<EventStream>(io.get_executor(), 2);
    FakeConnection connection;
    stream->set_direct_writer(&connection);
    for (std::size_t i = 0; i < c.queued; ++i) EXPECT_EQ(stream->offer(chunk("q" + std::to_string(i))), Offer::taken);
    if (c.closed) stream->close();
    std::optional<std::optional<EventStream::Batch>> first;
    if (c.reader_waits) {
      boost::asio::co_spawn(
          io, [&]() -> boost::asio::awaitable<void> { first = co_await stream->next_batch(); }, boost::asio::detached);
      io.poll();
      ASSERT_FALSE(first.has_value());
    }
    EXPECT_EQ(stream->offer(chunk("new")), c.expect);
    EXPECT_EQ(connection.wire, c.wire);

    stream->finish();
    io.restart();
    io.poll();
    std::vector<std::string> after;
    std::optional<EventStream::Batch> batch = first ? std::move(*first) : async::block_on(io, stream->next_batch());
    for (; batch; batch = async::block_on(io, stream->next_batch())) {
      for (const auto& queued : batch->chunks) after.push_back(*queued);
    }
    EXPECT_EQ(after, c.after);
  }
}

}  // namespace
}  // namespace tavrel::adapters::http
