#pragma once
// A queue of byte blocks between tasks that send and one plain thread that receives (a terminal's writer),
// bounded in bytes rather than in blocks: a sender waits while the queue holds too many bytes, so input that the
// receiver cannot pass on (a program that does not read) waits with its sender instead of piling up. close()
// ends both sides at once: waiting senders get false, the receiver gets nothing more (what is queued is dropped).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "support/async/detail/wait_queue.hpp"

namespace tavrel::async {

class ByteQueue {
 public:
  // Holds up to `limit` bytes (at least 1). A block larger than the limit is taken once the queue is empty.
  explicit ByteQueue(std::size_t limit);
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;
  ~ByteQueue() { close(); }

  // Waits for room, then queues the block; false when the queue is (or gets) closed. A cancelled send queues
  // nothing and raises operation_aborted.
  boost::asio::awaitable<bool> send(std::string block);
  // Blocks the calling thread (never a loop thread) until a block comes; none once the queue is closed.
  std::optional<std::string> receive();

  void close();
  bool is_closed() const;
  // The bytes queued now.
  std::size_t bytes() const;

 private:
  struct State : detail::WaitQueue {
    explicit State(std::size_t l) : limit(l) {}
    const std::size_t limit;
    std::deque<std::string> blocks;  // guarded by mu
    std::size_t bytes = 0;           // guarded by mu
    bool closed = false;             // guarded by mu
    std::condition_variable arrived;
    bool has_room_locked(std::size_t n) const { return blocks.empty() || bytes + n <= limit; }
  };
  std::shared_ptr<State> state_;
};

}  // namespace tavrel::async
