#include "support/async/async_mutex.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tavrel::async {

namespace asio = boost::asio;

struct AsyncMutex::State : detail::WaitQueue {
  bool held = false;  // guarded by mu

  // Passes the lock to the oldest waiter, or frees it when none waits.
  void release() {
    std::lock_guard lock(mu);
    if (!wake_one_locked()) held = false;
  }
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (auto s = std::move(state_)) s->release();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  std::shared_ptr<State> s = state_;
  State* raw = s.get();
  // Taken at once only when free and nobody queues; otherwise the releasing guard hands it over
  // (held stays true), which keeps the order of arrival.
  auto [ec] = co_await s->async_wait(
      [raw] {
        if (raw->held || raw->size_locked() > 0) return false;
        raw->held = true;
        return true;
      },
      0, asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
  co_return Guard(std::move(s));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mu);
  if (state_->held || state_->size_locked() > 0) return std::nullopt;
  state_->held = true;
  return Guard(state_);
}

bool AsyncMutex::locked() const {
  std::lock_guard lock(state_->mu);
  return state_->held;
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->size_locked();
}

}  // namespace tavrel::async
