#pragma once
// Server-sent events: the event framing and the bounded stream between a producer task and an answer body.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "adapters/http/message.hpp"

namespace tavrel::adapters::http {

struct SseEvent {
  std::string event;              // the event name; never holds CR or LF
  std::string data;               // one "data: " line per line of this text
  std::optional<std::string> id;  // written only when present; never holds CR, LF or NUL
};

// "event: <name>\ndata: <line>\n...id: <id>\n\n". A CR, an LF or a CR LF pair inside the data starts a new
// data line.
std::string encode_sse(const SseEvent& event);
// The keep-alive comment: ": <text>\n\n".
std::string sse_comment(std::string_view text);

// The connection's side of a stream whose chunks the connection writes unchanged, each as one HTTP/1.1 chunk: the
// producer's send writes such a chunk itself when the reader has nothing in hand, so that an event costs neither a
// wake-up of the reader nor a trip through the loop. Installed and removed by the reader, on its executor.
class DirectWriter {
 public:
  virtual ~DirectWriter() = default;
  // Whether the calling thread may touch the connection now: it runs the connection's executor, on which
  // nothing else can run meanwhile.
  virtual bool here() const = 0;
  // One gather write that never waits: the bytes the socket took. `ec` is would_block when it takes none now.
  virtual std::size_t write_some(std::span<const boost::asio::const_buffer> parts, boost::system::error_code& ec) = 0;
};

// A bounded queue of already-encoded chunks between one producer and one answer body. A chunk may be a buffer
// that many streams share (an event formatted once for all of them); it is never changed.
// The producer side (send, finish, the Sender) may run on any thread. The reader side (next, next_chunks, close
// and keep_alive) must run on the connection's executor (one thread, or a strand).
class EventStream : public std::enable_shared_from_this<EventStream> {
 public:
  static constexpr std::size_t kCapacity = 256;  // chunks waiting for the client at most
  using Chunk = std::shared_ptr<const std::string>;

  explicit EventStream(boost::asio::any_io_executor executor, std::size_t capacity = kCapacity);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Producer: queues one chunk, waiting while the queue is full. False once the reader has gone; the
  // producer then ends.
  boost::asio::awaitable<bool> send(std::string chunk);
  boost::asio::awaitable<bool> send(std::shared_ptr<const std::string> chunk);
  // Producer: the same without waiting: the chunk is written or queued as send would, or refused when the queue
  // is full (the chunk then goes nowhere) or the reader has gone.
  enum class Offer { taken, full, closed };
  Offer offer(const Chunk& chunk);
  // The same for several chunks in their order, as many as fit: written together in one HTTP chunk when they may go
  // straight to the connection, else queued. `taken` of them went (all with taken, none with closed).
  struct Offered {
    Offer outcome = Offer::taken;
    std::size_t taken = 0;
  };
  Offered offer(std::span<const Chunk> chunks);
  // The executor of the connection (the reader's).
  const boost::asio::any_io_executor& executor() const;
  // Whether the reader has gone (every later send or offer fails).
  bool closed() const;

  // Producer: no more chunks. The reader gets the end after the chunks already queued. Never waits.
  void finish();

  // Reader: the next chunk, joined with every further chunk already waiting so that they go out in one
  // write; none at the end (the producer finished, or the stream was closed).
  boost::asio::awaitable<std::optional<std::string>> next();
  // Reader: the same, as the chunks themselves, uncopied (for one gather write); never empty.
  boost::asio::awaitable<std::optional<std::vector<Chunk>>> next_chunks();

  // What a reader with a direct writer writes next: first `framed`, bytes already framed as HTTP chunks (what a
  // direct write left over), as they are; then `chunks`, as one HTTP chunk. One of the two is not empty.
  struct Batch {
    std::string framed;
    std::vector<Chunk> chunks;
  };
  // Reader: the next batch; none at the end. After a close, only the rest of a chunk already begun.
  boost::asio::awaitable<std::optional<Batch>> next_batch();
  // Reader: from now on the producer's sends write through `writer` when they may (see DirectWriter); null
  // removes it. The writer must stay valid until removed. Removing it is the reader's last touch of the writer.
  void set_direct_writer(DirectWriter* writer);
  // How many chunks the producer's sends wrote straight to the connection: whole, and in part (their rest then
  // went through the reader).
  struct DirectCounts {
    std::size_t whole = 0;
    std::size_t partial = 0;
  };
  DirectCounts direct_counts() const;
  // Reader: the client has gone. Fails the producer's pending and later sends and stops the keep-alive.
  void close();
  // Reader: queues `chunk` whenever `every` passes without a chunk taken by `next`; ends at close. Spawn it on
  // the reader's executor.
  boost::asio::awaitable<void> keep_alive(std::chrono::milliseconds every, std::string chunk);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The producer's handle. A producer calls finish() when it ends on its own; one that is destroyed with the
// runtime (process exit) must not touch the stream, so the destructor does nothing.
class SseSender {
 public:
  explicit SseSender(std::shared_ptr<EventStream> stream) : stream_(std::move(stream)) {}
  ~SseSender() = default;
  SseSender(SseSender&& other) noexcept = default;
  SseSender& operator=(SseSender&&) = delete;
  SseSender(const SseSender&) = delete;
  SseSender& operator=(const SseSender&) = delete;

  // False once the client has gone.
  boost::asio::awaitable<bool> send(const SseEvent& event) { return stream_->send(encode_sse(event)); }
  boost::asio::awaitable<bool> send_raw(std::string chunk) { return stream_->send(std::move(chunk)); }
  // An event already framed, in a buffer other streams may share.
  boost::asio::awaitable<bool> send_shared(std::shared_ptr<const std::string> chunk) {
    return stream_->send(std::move(chunk));
  }
  // The stream itself, for a producer that hands it to a helper on the stream's executor; null after finish().
  const std::shared_ptr<EventStream>& stream() const { return stream_; }
  // No more events: the client's stream ends after those already queued.
  void finish() {
    if (stream_) stream_->finish();
    stream_.reset();
  }

 private:
  std::shared_ptr<EventStream> stream_;
};

// The executor a streamed answer's producer is to run on: the one the server names for it
// (Request::stream_executor), else the caller's own.
boost::asio::awaitable<boost::asio::any_io_executor> producer_executor(const Request& request);

// The answer of a server-sent event route: 200, "text/event-stream", "no-cache", the stream as its body, and a
// keep-alive comment with `keep_alive_text` after every `keep_alive` without an event.
Response sse_answer(std::shared_ptr<EventStream> stream, std::chrono::milliseconds keep_alive,
                    std::string_view keep_alive_text);

}  // namespace tavrel::adapters::http
