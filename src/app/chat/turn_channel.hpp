#pragma once
// The channels between a running turn and its store tasks: unbounded, any number of senders, one reader,
// closed when the last sender goes. Sends never wait, so the engine's reader never waits for the store.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrel::app {

namespace asio = boost::asio;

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


}  // namespace tavrel::app
