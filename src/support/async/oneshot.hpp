#pragma once
// A one-shot channel: one value from one sender to one receiver. Dropping the sender without sending
// wakes the receiver with "closed" (nullopt); sending after the receiver is gone reports false.
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "support/async/detail/wait_queue.hpp"

namespace tavrel::async {

namespace detail {
template <class T>
struct OneshotState : WaitQueue {
  // Guarded by mu.
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Delivers the value; false when the receiver is gone (or this sender was used already).
  bool send(T value) {
    auto s = std::move(state_);
    if (!s) return false;
    std::lock_guard lock(s->mu);
    s->sender_gone = true;
    if (s->receiver_gone) return false;
    s->value = std::move(value);
    s->wake_all_locked();
    return true;
  }

  // Whether the receiver is gone (the value would be dropped).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->receiver_gone;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  void drop() {
    if (auto s = std::move(state_)) {
      std::lock_guard lock(s->mu);
      s->sender_gone = true;
      s->wake_all_locked();
    }
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value, or nullopt when the sender went without sending. Cancellation raises operation_aborted
  // and leaves the receiver usable.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto s = state_;
    if (!s) co_return std::nullopt;
    auto* raw = s.get();
    co_await s->until([raw] { return raw->sender_gone; });
    std::lock_guard lock(s->mu);
    co_return std::exchange(s->value, std::nullopt);
  }

  // The value if it is there now.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mu);
    return std::exchange(state_->value, std::nullopt);
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  void drop() {
    if (auto s = std::move(state_)) {
      std::lock_guard lock(s->mu);
      s->receiver_gone = true;
      s->value.reset();
    }
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace tavrel::async
