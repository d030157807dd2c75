#pragma once
// A clock the test moves by hand; sleeping on it waits until the test has advanced past the deadline.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/fakes/gate.hpp"
#include "support/async/async_clock.hpp"

namespace tavrel::testing {

class ManualClock final : public async::AsyncClock {
 public:
  ManualClock(boost::asio::any_io_executor ex, std::int64_t start_ms) : ex_(std::move(ex)), now_(start_ms) {}

  std::int64_t now_ms() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  // Waits until the clock reached now + ms; every requested wait is recorded.
  boost::asio::awaitable<void> sleep_ms(std::int64_t ms) override;
  boost::asio::awaitable<void> sleep_until_ms(std::int64_t deadline_ms) override {
    co_await sleep_ms(deadline_ms - now_ms());
  }
  // Moves the clock and wakes the sleepers whose deadline has come.
  void advance(std::int64_t ms);
  std::vector<std::int64_t> sleeps() const {
    std::lock_guard lk(mu_);
    return sleeps_;
  }
  std::size_t sleepers() const {
    std::lock_guard lk(mu_);
    return waiters_.size();
  }
  // The earliest deadline someone sleeps towards, or -1.
  std::int64_t next_deadline() const {
    std::lock_guard lk(mu_);
    return waiters_.empty() ? -1 : waiters_.begin()->first;
  }

 private:
  boost::asio::any_io_executor ex_;
  mutable std::mutex mu_;
  std::int64_t now_;
  std::multimap<std::int64_t, std::shared_ptr<Gate>> waiters_;
  std::vector<std::int64_t> sleeps_;
};

}  // namespace tavrel::testing
