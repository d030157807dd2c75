#pragma once
// A broadcast channel: senders never wait; each receiver gets every value sent after it subscribed, in
// order. Values sit in one ring of `capacity` shared by all receivers; a receiver that falls further
// behind loses the oldest values and is told how many on its next receive, then goes on with the oldest
// value still held. When every sender is gone, receivers drain what is left and then see `closed`.
// Values are copied to each receiver: share large payloads (std::shared_ptr<const X>).
//
// The receivers that wait on one execution context (a loop) share one wake-up of the channel and one copy of the
// newest values: a send wakes each loop once, the loop copies what is new under the channel's lock once, and its
// receivers read that copy under a lock of their loop's own. Receivers spread over many loops thus never contend
// for the channel's lock, which a send holds too.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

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

// What the receivers of one channel on one execution context share: copies of the newest values, their own wait
// queue, and whether a wake-up of the channel is pending for them. Touched only under its own `mu`.
template <class T>
struct LoopShare : WaitQueue {
  explicit LoopShare(boost::asio::execution_context* c) : ctx(c) {}
  boost::asio::execution_context* const ctx;
  std::deque<T> items;      // copies of the values numbered first .. next-1
  std::uint64_t first = 0;
  std::uint64_t next = 0;
  bool closed = false;      // the channel had no sender left when it was last copied
  bool armed = false;       // a wake-up of the channel is pending for this share
};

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
  std::vector<std::shared_ptr<LoopShare<T>>> shares;  // one per execution context that receivers waited on
  // `first`, also readable without `mu`: a receiver reading its loop's copy is told of a loss just as it would be
  // by the channel itself.
  std::atomic<std::uint64_t> first_now{0};

  void set_first_locked(std::uint64_t f) {
    first = f;
    first_now.store(f, std::memory_order_release);
  }

  std::shared_ptr<LoopShare<T>> share_for(boost::asio::execution_context* ctx) {
    std::lock_guard lock(mu);
    for (const auto& s : shares) {
      if (s->ctx == ctx) return s;
    }
    // Shares that nobody uses any more (their loops are gone, or their receivers) are dropped on the way.
    std::erase_if(shares, [](const std::shared_ptr<LoopShare<T>>& s) { return s.use_count() == 1; });
    shares.push_back(std::make_shared<LoopShare<T>>(ctx));
    return shares.back();
  }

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

// Disarms a share if its pending wake-up is dropped unrun (its loop shut down first), so that the receivers of a
// later loop at the same address arm it again.
template <class T>
struct ShareArm {
  std::shared_ptr<LoopShare<T>> share;
  explicit ShareArm(std::shared_ptr<LoopShare<T>> s) : share(std::move(s)) {}
  ShareArm(ShareArm&& o) noexcept : share(std::move(o.share)) {}
  ShareArm& operator=(ShareArm&&) = delete;
  ~ShareArm() {
    if (!share) return;
    std::lock_guard lock(share->mu);
    share->armed = false;
  }
};

// The wake-up of one share, run on its loop after a send or the close: copies the values the share lacks under the
// channel's lock, then hands them to the share and wakes its receivers.
template <class T>
struct ShareRefresh {
  std::weak_ptr<BroadcastState<T>> state;
  ShareArm<T> arm;

  void operator()(boost::system::error_code) {
    std::shared_ptr<LoopShare<T>> sh = std::move(arm.share);
    std::shared_ptr<BroadcastState<T>> s = state.lock();
    std::uint64_t have = 0;
    {
      std::lock_guard lock(sh->mu);
      have = sh->next;
    }
    std::vector<T> fresh;
    std::uint64_t from = have;
    std::size_t capacity = 1;
    bool closed = true;
    if (s) {
      std::lock_guard lock(s->mu);
      from = std::max(have, s->first);
      fresh.reserve(s->next > from ? s->next - from : 0);
      for (std::uint64_t i = from; i < s->next; ++i) fresh.push_back(s->ring[i - s->first]);
      capacity = s->capacity;
      closed = s->senders == 0;
    }
    std::lock_guard lock(sh->mu);
    sh->armed = false;
    if (from != sh->next) {
      // The channel dropped values this share never copied: start again at the oldest it holds.
      sh->items.clear();
      sh->first = sh->next = from;
    }
    for (auto& v : fresh) sh->items.push_back(std::move(v));
    sh->next += fresh.size();
    while (sh->items.size() > capacity) {
      sh->items.pop_front();
      ++sh->first;
    }
    sh->closed = closed;
    sh->wake_all_locked();
  }
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& o) noexcept
      : state_(std::move(o.state_)), share_(std::move(o.share_)), pos_(o.pos_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      reset();
      state_ = std::move(o.state_);
      share_ = std::move(o.share_);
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
    using Kind = typename BroadcastItem<T>::Kind;
    auto s = state_;
    if (!s) co_return BroadcastItem<T>{};
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::execution_context* ctx = &boost::asio::query(executor, boost::asio::execution::context);
    if (!share_ || share_->ctx != ctx) share_ = s->share_for(ctx);
    std::shared_ptr<detail::LoopShare<T>> sh = share_;
    for (;;) {
      bool from_channel = false;
      std::optional<std::uint64_t> arm_from;
      {
        std::lock_guard lock(sh->mu);
        if (pos_ < sh->next || sh->closed) {
          if (pos_ >= sh->first && pos_ < sh->next && pos_ >= s->first_now.load(std::memory_order_acquire)) {
            BroadcastItem<T> item{Kind::value, sh->items[pos_ - sh->first], 0};
            ++pos_;
            co_return item;
          }
          // A loss to report, or the end: the channel tells.
          from_channel = true;
        } else if (!sh->armed) {
          sh->armed = true;
          arm_from = sh->next;
        }
      }
      if (from_channel) {
        {
          std::lock_guard lock(s->mu);
          if (auto item = s->take_locked(pos_)) co_return std::move(*item);
        }
        std::lock_guard lock(sh->mu);
        if (!sh->armed) {
          sh->armed = true;
          arm_from = sh->next;
        }
      }
      if (arm_from) {
        // The next send (or the close) wakes this loop once for all of its receivers.
        auto* raw = s.get();
        s->async_wait([raw, known = *arm_from] { return raw->next > known || raw->senders == 0; }, 0,
                      boost::asio::bind_executor(executor, detail::ShareRefresh<T>{s, detail::ShareArm<T>(sh)}));
      }
      auto* raw = sh.get();
      std::function<bool()> ready = [raw, pos = pos_] { return pos < raw->next || raw->closed; };
      auto [ec] = co_await sh->async_wait(std::move(ready), 0, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) throw boost::system::system_error(ec);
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
        s->set_first_locked(s->next);
      }
    }
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::shared_ptr<detail::LoopShare<T>> share_;  // of the context of the last receive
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
        state_->set_first_locked(state_->first + 1);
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
