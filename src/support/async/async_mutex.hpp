#pragma once
// A fair asynchronous mutex: waiters acquire it in the order they asked. Used where an operation must
// wait its turn without holding a thread (the per-thread turn lock). Safe to use from any thread.
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "support/async/detail/wait_queue.hpp"

namespace tavrel::async {

class AsyncMutex {
  struct State;

 public:
  // Ownership of the mutex; unlocks when destroyed (or at unlock()).
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const { return state_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits its turn. A waiter cancelled while queued leaves the queue (the exception of a cancelled
  // operation, operation_aborted) and takes nobody's turn; one cancelled after being handed the lock
  // still receives the guard, so the lock passes on when that guard goes.
  boost::asio::awaitable<Guard> lock();
  // The lock when it is free and nobody queues for it.
  std::optional<Guard> try_lock();
  // Whether some guard holds the lock now (a snapshot, for tests and diagnostics).
  bool locked() const;
  // Operations queued behind the holder now.
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavrel::async
