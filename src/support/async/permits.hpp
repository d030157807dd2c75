#pragma once
// A count of permits that tasks take and give back (a counting semaphore), safe from any thread. A task
// that finds none waits without holding a thread, up to a time limit on a clock.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "support/async/async_clock.hpp"
#include "support/async/detail/wait_queue.hpp"

namespace tavrel::async {

class Permits {
 public:
  explicit Permits(std::size_t count);
  Permits(const Permits&) = delete;
  Permits& operator=(const Permits&) = delete;

  // Takes a permit when one is free now.
  bool try_acquire();
  // Takes a permit, waiting as long as it takes for one to be given back. Cancellation raises
  // operation_aborted and takes nothing.
  boost::asio::awaitable<void> acquire();
  // Takes a permit, waiting up to `ms` on `clock` for one to be given back; false when the time ran out
  // first. Cancellation raises operation_aborted and takes nothing.
  boost::asio::awaitable<bool> acquire_within(AsyncClock& clock, std::int64_t ms);
  // Gives a permit back and wakes the waiters.
  void release();
  std::size_t available() const;

 private:
  struct State : detail::WaitQueue {
    explicit State(std::size_t n) : free(n) {}
    std::size_t free;  // guarded by mu
  };
  std::shared_ptr<State> state_;
};

}  // namespace tavrel::async
