#include "support/async/permits.hpp"

#include "support/async/time_limit.hpp"

namespace tavrel::async {

Permits::Permits(std::size_t count) : state_(std::make_shared<State>(count)) {}

bool Permits::try_acquire() {
  std::lock_guard lock(state_->mu);
  if (state_->free == 0) return false;
  --state_->free;
  return true;
}

boost::asio::awaitable<void> Permits::acquire() {
  auto s = state_;
  State* raw = s.get();
  while (!try_acquire()) co_await s->until([raw] { return raw->free > 0; });
}

boost::asio::awaitable<bool> Permits::acquire_within(AsyncClock& clock, std::int64_t ms) {
  auto s = state_;
  const std::int64_t deadline = clock.now_ms() + ms;
  for (;;) {
    if (try_acquire()) co_return true;
    const std::int64_t left = deadline - clock.now_ms();
    if (left <= 0) co_return false;
    // The wait only says a permit was free at some moment; the permit is taken above, outside the
    // timed wait, so a wait that ends with the time limit never holds one.
    State* raw = s.get();
    co_await within_ms(clock, left, s->until([raw] { return raw->free > 0; }));
  }
}

void Permits::release() {
  std::lock_guard lock(state_->mu);
  ++state_->free;
  state_->wake_all_locked();
}

std::size_t Permits::available() const {
  std::lock_guard lock(state_->mu);
  return state_->free;
}

}  // namespace tavrel::async
