#pragma once
// A bounded queue between tasks, any number of senders and receivers, safe from any thread.
// close() stops senders at once, while receivers still get what is buffered and then nullopt.
// (Asio 1.81's experimental concurrent_channel drops buffered values on close, so the hub uses this.)
// A cancelled send or receive raises operation_aborted and changes nothing.
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/compose.hpp>
#include <boost/system/error_code.hpp>

#include "support/async/detail/wait_queue.hpp"

namespace tavrel::async {

template <class T>
class Channel {
 public:
  // Holds up to `capacity` values (at least 1).
  explicit Channel(std::size_t capacity) : state_(std::make_shared<State>(capacity == 0 ? 1 : capacity)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() { close(); }

  // Sends without waiting; false when the buffer is full or the channel closed.
  bool try_send(T value) {
    std::lock_guard lock(state_->mu);
    if (state_->closed || state_->buffer.size() >= state_->capacity) return false;
    state_->buffer.push_back(std::move(value));
    state_->wake_all_locked();
    return true;
  }

  // Waits for room, then sends; false when the channel is closed.
  boost::asio::awaitable<bool> send(T value) {
    auto s = state_;
    for (;;) {
      {
        std::lock_guard lock(s->mu);
        if (s->closed) co_return false;
        if (s->buffer.size() < s->capacity) {
          s->buffer.push_back(std::move(value));
          s->wake_all_locked();
          co_return true;
        }
      }
      State* raw = s.get();
      co_await s->until([raw] { return raw->closed || raw->buffer.size() < raw->capacity; });
    }
  }

  // The next value; nullopt once the channel is closed and drained.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto s = state_;
    for (;;) {
      if (auto v = take(*s)) co_return v;
      {
        std::lock_guard lock(s->mu);
        if (s->closed && s->buffer.empty()) co_return std::nullopt;
      }
      State* raw = s.get();
      co_await s->until([raw] { return raw->closed || !raw->buffer.empty(); });
    }
  }

  // A value if one is buffered now.
  std::optional<T> try_receive() { return take(*state_); }

  // Completes once the channel is closed (at once when it is), with operation_aborted when cancelled first: an
  // operation rather than a coroutine, for racing in a parallel group. The handler must carry an executor of its
  // own (bind_executor). Every send and receive wakes the channel's waiters, so the wait looks again after each
  // wake-up and waits on until the close.
  template <class Token>
  auto async_closed(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        // The first step only starts the wait (which completes through a post, also when closed already); each
        // later one comes from a wake-up.
        [s = state_, woken = false](auto& self, boost::system::error_code ec = {}) mutable {
          if (ec) {
            self.complete(ec);
            return;
          }
          if (std::exchange(woken, true)) {
            bool closed;
            {
              std::lock_guard lock(s->mu);
              closed = s->closed;
            }
            if (closed) {
              self.complete({});
              return;
            }
          }
          State* raw = s.get();
          s->async_wait([raw] { return raw->closed; }, 0, std::move(self));
        },
        token);
  }

  void close() {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->wake_all_locked();
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mu);
    return state_->buffer.size();
  }

 private:
  struct State : detail::WaitQueue {
    explicit State(std::size_t cap) : capacity(cap) {}
    const std::size_t capacity;
    std::deque<T> buffer;  // guarded by mu
    bool closed = false;   // guarded by mu
  };

  static std::optional<T> take(State& s) {
    std::lock_guard lock(s.mu);
    if (s.buffer.empty()) return std::nullopt;
    std::optional<T> v(std::move(s.buffer.front()));
    s.buffer.pop_front();
    s.wake_all_locked();  // room for a waiting sender
    return v;
  }

  std::shared_ptr<State> state_;
};

}  // namespace tavrel::async
