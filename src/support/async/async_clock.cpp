#include "support/async/async_clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "support/async/detail/wait_queue.hpp"

namespace tavrel::async {

namespace asio = boost::asio;

std::int64_t SystemClock::now_ms() const { return epoch_ms(std::chrono::system_clock::now()); }

asio::awaitable<void> SystemClock::sleep_ms(std::int64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(ms > 0 ? ms : 0));
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> SystemClock::sleep_until_ms(std::int64_t deadline_ms) {
  // The wall clock names the deadline; the steady clock measures the wait.
  co_await sleep_ms(deadline_ms - now_ms());
}

struct ManualClock::State : detail::WaitQueue {
  std::int64_t now = 0;  // guarded by mu
};

ManualClock::ManualClock(std::int64_t start_ms) : state_(std::make_shared<State>()) { state_->now = start_ms; }

ManualClock::~ManualClock() {
  // Sleepers would otherwise wait for a time that never comes.
  std::lock_guard lock(state_->mu);
  state_->wake_all_locked(asio::error::operation_aborted);
}

std::int64_t ManualClock::now_ms() const {
  std::lock_guard lock(state_->mu);
  return state_->now;
}

asio::awaitable<void> ManualClock::sleep_ms(std::int64_t ms) {
  std::int64_t deadline = 0;
  {
    std::lock_guard lock(state_->mu);
    deadline = state_->now + (ms > 0 ? ms : 0);
  }
  co_await sleep_until_ms(deadline);
}

asio::awaitable<void> ManualClock::sleep_until_ms(std::int64_t deadline_ms) {
  std::shared_ptr<State> s = state_;
  State* raw = s.get();
  auto [ec] = co_await s->async_wait([raw, deadline_ms] { return raw->now >= deadline_ms; }, deadline_ms,
                                     asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
}

void ManualClock::advance(std::int64_t ms) {
  std::lock_guard lock(state_->mu);
  state_->now += ms;
  state_->wake_tags_upto_locked(state_->now);
}

void ManualClock::set_ms(std::int64_t now_ms) {
  std::lock_guard lock(state_->mu);
  state_->now = now_ms;
  state_->wake_tags_upto_locked(state_->now);
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(state_->mu);
  return state_->size_locked();
}

bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds timeout) const {
  return state_->wait_for_waiters(n, timeout);
}

}  // namespace tavrel::async
