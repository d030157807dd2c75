#include "support/async/byte_queue.hpp"

#include <mutex>
#include <utility>

namespace tavrel::async {

ByteQueue::ByteQueue(std::size_t limit) : state_(std::make_shared<State>(limit == 0 ? 1 : limit)) {}

boost::asio::awaitable<bool> ByteQueue::send(std::string block) {
  auto s = state_;
  const std::size_t n = block.size();
  for (;;) {
    {
      std::lock_guard lock(s->mu);
      if (s->closed) co_return false;
      if (s->has_room_locked(n)) {
        s->bytes += n;
        s->blocks.push_back(std::move(block));
        s->arrived.notify_one();
        co_return true;
      }
    }
    State* raw = s.get();
    co_await s->until([raw, n] { return raw->closed || raw->has_room_locked(n); });
  }
}

std::optional<std::string> ByteQueue::receive() {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  s.arrived.wait(lock, [&s] { return s.closed || !s.blocks.empty(); });
  if (s.closed) return std::nullopt;
  std::string block = std::move(s.blocks.front());
  s.blocks.pop_front();
  s.bytes -= block.size();
  s.wake_all_locked();  // room for the senders that wait
  return block;
}

void ByteQueue::close() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->blocks.clear();
  state_->bytes = 0;
  state_->arrived.notify_all();
  state_->wake_all_locked();
}

bool ByteQueue::is_closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

std::size_t ByteQueue::bytes() const {
  std::lock_guard lock(state_->mu);
  return state_->bytes;
}

}  // namespace tavrel::async
