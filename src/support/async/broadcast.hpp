#pragma once
// A broadcast channel: senders never wait; each receiver gets every value sent after it subscribed, in
// order. Values sit in one ring of `capacity` shared by all receivers; a receiver that falls further
// behind loses the oldest values and is told how many on its next receive, then goes on with the oldest
// value still held. When every sender is gone, receivers drain what is left and then see `closed`.
// Values are copied to each receiver: share large payloads (std::shared_ptr<const X>).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/async/detail/wait_queue.hpp"

namespace tavrel::async {

template <class T>
struct BroadcastItem {
  enum class Kind { value, lagged, closed };
  Kind kind = Kind::closed;
  std::optional<T> value;    // set for Kind::value
  std::uint64_t missed = 0;  // for Kind::lagged: values lost to this receiver

  bool is_value() const { return kind == Kind::value; }
  bool is_lagged() const { return kind == Kind::lagged; }
  bool is_closed() const { return kind == Kind::closed; }
};

namespace detail {

template <class T>
struct BroadcastState : WaitQueue {
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  const std::size_t capacity;
  // All guarded by mu.
  std::deque<T> ring;           // the newest values; ring.front() has number `first`
  std::uint64_t first = 0;      // number of the oldest value held
  std::uint64_t next = 0;       // number the next value will get
  std::size_t senders = 0;
  std::size_t receivers = 0;

  // What a receiver positioned at `pos` gets now; nullopt when it must wait.
  std::optional<BroadcastItem<T>> take_locked(std::uint64_t& pos) {
    using Kind = typename BroadcastItem<T>::Kind;
    if (pos < first) {
      BroadcastItem<T> item{Kind::lagged, std::nullopt, first - pos};
      pos = first;
      return item;
    }
    if (pos < next) {
      BroadcastItem<T> item{Kind::value, ring[pos - first], 0};
      ++pos;
      return item;
    }
    if (senders == 0) return BroadcastItem<T>{Kind::closed, std::nullopt, 0};
    return std::nullopt;
  }
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : state_(std::move(o.state_)), pos_(o.pos_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      reset();
      state_ = std::move(o.state_);
      pos_ = o.pos_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { reset(); }

  // The next item: a value, a lagged notice, or closed. One receive at a time per receiver, and the
  // receiver must stay where it is until the receive ends. Cancellation raises operation_aborted.
  boost::asio::awaitable<BroadcastItem<T>> recv() {
    auto s = state_;
    if (!s) co_return BroadcastItem<T>{};
    for (;;) {
      {
        std::lock_guard lock(s->mu);
        if (auto item = s->take_locked(pos_)) co_return std::move(*item);
      }
      auto* raw = s.get();
      co_await s->until([raw, pos = pos_] { return pos < raw->next || raw->senders == 0; });
    }
  }

  // The next item if one is there now (closed included); nullopt when it would have to wait.
  std::optional<BroadcastItem<T>> try_recv() {
    if (!state_) return BroadcastItem<T>{};
    std::lock_guard lock(state_->mu);
    return state_->take_locked(pos_);
  }

 private:
  template <class U>
  friend class BroadcastSender;

  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t pos)
      : state_(std::move(s)), pos_(pos) {}

  void reset() {
    if (auto s = std::move(state_)) {
      std::lock_guard lock(s->mu);
      if (--s->receivers == 0) {
        // Nobody will read what is held; a later subscriber starts after it anyway.
        s->ring.clear();
        s->first = s->next;
      }
    }
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t pos_ = 0;
};

template <class T>
class BroadcastSender {
 public:
  // A channel of `capacity` values (at least 1), with this sender and no receiver yet.
  explicit BroadcastSender(std::size_t capacity) : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
    state_->senders = 1;
  }
  BroadcastSender(const BroadcastSender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
  }
  BroadcastSender(BroadcastSender&& o) noexcept : state_(std::move(o.state_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~BroadcastSender() { close(); }

  // Hands `value` to every receiver now subscribed without waiting; the number of them (0: nobody
  // listens and the value is dropped).
  std::size_t send(T value) {
    if (!state_) return 0;
    std::vector<detail::TakenWaiter> waiting;
    std::size_t receivers = 0;
    {
      std::lock_guard lock(state_->mu);
      receivers = state_->receivers;
      if (receivers == 0) return 0;
      state_->ring.push_back(std::move(value));
      ++state_->next;
      if (state_->ring.size() > state_->capacity) {
        state_->ring.pop_front();
        ++state_->first;
      }
      waiting = state_->take_all_locked();
    }
    // Woken outside the lock: with many receivers, each one woken would otherwise wait for the lock that
    // this send holds while it wakes all the others.
    detail::WaitQueue::wake_taken(waiting);
    return receivers;
  }

  // A receiver of every value sent from now on.
  BroadcastReceiver<T> subscribe() const {
    if (!state_) return BroadcastReceiver<T>();  // a closed sender: the receiver sees `closed`
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->next);
  }

  std::size_t receiver_count() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mu);
    return state_->receivers;
  }

  // Gives up this sender; receivers see `closed` once the last sender is gone and they have drained.
  void close() {
    if (auto s = std::move(state_)) {
      std::lock_guard lock(s->mu);
      if (--s->senders == 0) s->wake_all_locked();
    }
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace tavrel::async
