#pragma once
// The few asynchronous tools the turn pipeline leans on: abortable task handles, a first-come first-served
// async mutex, an unbounded many-senders one-reader channel that closes when its last sender goes, and a
// one-shot gate. All are safe to use from any thread of the multi-thread runtime.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

namespace tavrel::app {

namespace asio = boost::asio;

// A thread-safe event many tasks can wait on; fire() releases every waiter now and later.
class Gate {
 public:
  explicit Gate(const asio::any_io_executor& ex) : ch_(ex, 1) {}
  void fire() { ch_.close(); }
  // Resolves once the gate has fired (or the wait is cancelled).
  asio::awaitable<void> wait();

 private:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  Channel ch_;
};

// A spawned coroutine that can be aborted (it stops at its next suspension point) and asked whether it
// has finished. Copies share the task; dropping every copy does not stop it.
class TaskHandle {
 public:
  TaskHandle() = default;

  // Starts `body` on a strand of `ex`. An exception leaving the body (an abort included) ends the task.
  static TaskHandle spawn(const asio::any_io_executor& ex, asio::awaitable<void> body);
  // Starts a task whose handle nobody keeps.
  static void detach(const asio::any_io_executor& ex, asio::awaitable<void> body) {
    (void)spawn(ex, std::move(body));
  }

  bool valid() const { return static_cast<bool>(state_); }
  bool is_finished() const { return !state_ || state_->finished.load(); }
  // Asks the task to stop at its next suspension point; nothing after that point runs.
  void abort() const;
  // Resolves once the task has ended, however it ended.
  asio::awaitable<void> wait() const;

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), done(ex) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    std::atomic<bool> finished{false};
    Gate done;
  };
  std::shared_ptr<State> state_;
};

// An async mutex whose waiters are served in arrival order. Abandoning a wait (abort) gives up the place.
class FifoMutex {
 public:
  explicit FifoMutex(const asio::any_io_executor& ex) : ch_(ex, 1) {}

  class Guard {
   public:
    Guard() = default;
    explicit Guard(FifoMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    FifoMutex* m_ = nullptr;
  };

  asio::awaitable<Guard> lock();
  void unlock() {
    ch_.try_receive([](boost::system::error_code) {});
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

// Unbounded channel with any number of senders and one reader. recv() gives none once every sender is
// gone and every item was read. Sends never wait; a send after the reader went away is dropped.
template <class T>
class Mpsc {
  struct Shared {
    explicit Shared(const asio::any_io_executor& ex) : wake(ex, 1) {}
    std::mutex mu;
    std::deque<T> items;
    std::size_t senders = 0;
    bool reader_gone = false;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
    void poke() { wake.try_send(boost::system::error_code{}); }
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) {
      if (s_) {
        std::lock_guard lk(s_->mu);
        ++s_->senders;
      }
    }
    Sender(const Sender& o) : Sender(o.s_) {}
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() { reset(); }
    // True when the item was queued; false when the reader has gone (the item is dropped).
    bool send(T item) const {
      if (!s_) return false;
      {
        std::lock_guard lk(s_->mu);
        if (s_->reader_gone) return false;
        s_->items.push_back(std::move(item));
      }
      s_->poke();
      return true;
    }
    void reset() {
      if (!s_) return;
      bool last = false;
      {
        std::lock_guard lk(s_->mu);
        last = --s_->senders == 0;
      }
      if (last) s_->poke();
      s_.reset();
    }

   private:
    std::shared_ptr<Shared> s_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (s_) {
        std::lock_guard lk(s_->mu);
        s_->reader_gone = true;
        s_->items.clear();
      }
    }
    // The next item, or none when the channel is closed and empty.
    asio::awaitable<std::optional<T>> recv() {
      for (;;) {
        if (auto v = try_recv()) co_return v;
        {
          std::lock_guard lk(s_->mu);
          if (s_->items.empty() && s_->senders == 0) co_return std::nullopt;
        }
        boost::system::error_code ec;
        co_await s_->wake.async_receive(asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    // An item already waiting, without waiting.
    std::optional<T> try_recv() {
      std::lock_guard lk(s_->mu);
      if (s_->items.empty()) return std::nullopt;
      T v = std::move(s_->items.front());
      s_->items.pop_front();
      return v;
    }

   private:
    std::shared_ptr<Shared> s_;
  };

  static std::pair<Sender, Receiver> make(const asio::any_io_executor& ex) {
    auto s = std::make_shared<Shared>(ex);
    return {Sender(s), Receiver(s)};
  }
};


// A bounded broadcast channel: every receiver gets every value sent after it was made, in order. Sending
// never waits; a receiver more than `capacity` values behind loses the oldest and is told how many.
template <class T>
class Broadcast {
  struct Shared {
    explicit Shared(std::size_t cap) : capacity(cap) {}
    std::mutex mu;
    std::deque<T> buf;
    std::uint64_t head = 0;  // index of buf.front()
    std::uint64_t next = 0;  // index the next value gets
    std::size_t capacity;
    std::vector<std::weak_ptr<asio::experimental::concurrent_channel<void(boost::system::error_code)>>> wakes;
  };
  using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  // What a receive gives: a value, a count of values lost by falling behind, or the end.
  struct Item {
    std::optional<T> value;
    std::uint64_t lagged = 0;  // > 0: that many values were lost; value is none
    bool closed = false;       // the channel is gone
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {
      std::lock_guard lk(s_->mu);
      cursor_ = s_->next;
    }
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;

    // The next value (or lag notice), without waiting; none when nothing is there.
    std::optional<Item> try_recv() {
      if (!s_) return Item{std::nullopt, 0, true};
      std::lock_guard lk(s_->mu);
      return take_locked();
    }
    asio::awaitable<Item> recv() {
      if (!s_) co_return Item{std::nullopt, 0, true};
      const auto ex = co_await asio::this_coro::executor;
      for (;;) {
        {
          std::lock_guard lk(s_->mu);
          if (auto it = take_locked()) co_return std::move(*it);
          if (!wake_) {
            // Registered under the lock that sends take: no value can slip in unnoticed.
            wake_ = std::make_shared<Wake>(ex, 1);
            s_->wakes.push_back(wake_);
          }
        }
        boost::system::error_code ec;
        co_await wake_->async_receive(asio::redirect_error(asio::use_awaitable, ec));
      }
    }

   private:
    std::optional<Item> take_locked() {
      if (cursor_ < s_->head) {
        Item it{std::nullopt, s_->head - cursor_, false};
        cursor_ = s_->head;
        return it;
      }
      if (cursor_ < s_->next) {
        Item it{s_->buf[cursor_ - s_->head], 0, false};
        ++cursor_;
        return it;
      }
      return std::nullopt;
    }

    std::shared_ptr<Shared> s_;
    std::shared_ptr<Wake> wake_;
    std::uint64_t cursor_ = 0;
  };

  explicit Broadcast(std::size_t capacity) : s_(std::make_shared<Shared>(capacity)) {}

  // True when at least one receiver existed to take the value.
  bool send(T value) {
    std::vector<std::shared_ptr<asio::experimental::concurrent_channel<void(boost::system::error_code)>>> live;
    {
      std::lock_guard lk(s_->mu);
      s_->buf.push_back(std::move(value));
      ++s_->next;
      while (s_->buf.size() > s_->capacity) {
        s_->buf.pop_front();
        ++s_->head;
      }
      auto& w = s_->wakes;
      for (auto it = w.begin(); it != w.end();) {
        if (auto p = it->lock()) {
          live.push_back(std::move(p));
          ++it;
        } else {
          it = w.erase(it);
        }
      }
      if (s_.use_count() == 1) {
        // Nobody listens: nothing needs to be kept for later receivers.
        s_->buf.clear();
        s_->head = s_->next;
      }
    }
    for (auto& p : live) p->try_send(boost::system::error_code{});
    return s_.use_count() > 1;
  }
  Receiver subscribe() { return Receiver(s_); }

 private:
  std::shared_ptr<Shared> s_;
};

// Waits `ms` milliseconds on a steady timer of the current executor (0 or less returns at once).
asio::awaitable<void> sleep_ms(std::int64_t ms);

}  // namespace tavrel::app
