#pragma once
// Clocks that can also wait. Every fixed delay of a background loop (retries, sweeps, time limits)
// sleeps on one of these, so that tests drive time with ManualClock instead of sleeping.
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "support/core/clock.hpp"

namespace tavrel::async {

namespace detail {
class WaitQueue;
}

class AsyncClock : public Clock {
 public:
  // Suspends for `ms` milliseconds (none when ms <= 0, though the caller still yields once).
  // Cancellation ends the sleep with the operation_aborted exception.
  virtual boost::asio::awaitable<void> sleep_ms(std::int64_t ms) = 0;
  // Suspends until now_ms() reaches `deadline_ms` (ms since the Unix epoch).
  virtual boost::asio::awaitable<void> sleep_until_ms(std::int64_t deadline_ms) = 0;
};

// Real time: now_ms from the system clock, sleeps on a steady timer of the caller's executor.
class SystemClock final : public AsyncClock {
 public:
  std::int64_t now_ms() const override;  // Clock
  boost::asio::awaitable<void> sleep_ms(std::int64_t ms) override;                // AsyncClock
  boost::asio::awaitable<void> sleep_until_ms(std::int64_t deadline_ms) override;  // AsyncClock
};

// Test time: stands still until set or advanced. A sleeper resumes on its own executor once the time
// reaches its deadline. Safe to use from any thread.
class ManualClock final : public AsyncClock {
 public:
  explicit ManualClock(std::int64_t start_ms = 1'700'000'000'000);
  ~ManualClock() override;

  std::int64_t now_ms() const override;  // Clock
  boost::asio::awaitable<void> sleep_ms(std::int64_t ms) override;                // AsyncClock
  boost::asio::awaitable<void> sleep_until_ms(std::int64_t deadline_ms) override;  // AsyncClock

  // Moves time forward by `ms` and wakes every sleeper whose deadline has come.
  void advance(std::int64_t ms);
  // Sets the time (backwards too; that wakes nobody).
  void set_ms(std::int64_t now_ms);
  // Sleepers waiting now.
  std::size_t sleepers() const;
  // Blocks the calling thread (a test's, never a loop thread) until at least `n` sleep, or the time passes.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavrel::async
