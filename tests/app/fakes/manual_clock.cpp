#include "app/fakes/manual_clock.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrel::testing {

boost::asio::awaitable<void> ManualClock::sleep_ms(std::int64_t ms) {
  auto gate = std::make_shared<Gate>();
  {
    std::lock_guard lk(mu_);
    sleeps_.push_back(ms);
    if (ms > 0) waiters_.emplace(now_ + ms, gate);
  }
  if (ms <= 0) {
    co_await boost::asio::post(ex_, boost::asio::use_awaitable);
    co_return;
  }
  co_await gate->wait();
}

void ManualClock::advance(std::int64_t ms) {
  std::vector<std::shared_ptr<Gate>> due;
  {
    std::lock_guard lk(mu_);
    now_ += ms;
    while (!waiters_.empty() && waiters_.begin()->first <= now_) {
      due.push_back(waiters_.begin()->second);
      waiters_.erase(waiters_.begin());
    }
  }
  for (auto& g : due) g->fire();
}

}  // namespace tavrel::testing
