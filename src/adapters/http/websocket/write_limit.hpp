#pragma once
// A time limit on a socket's writes, one at a time: armed as a write starts and let go as it ends (or when the limit
// goes). A write that outlasts it runs `on_expiry`, which closes the socket so that the write fails and the loop
// that waits on it ends. An expiry already on its way when the write ended does nothing, so a socket is never closed
// under a write that finished in time, nor touched once its writer has gone.
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace tavrel::adapters::http {

class WriteLimit {
 public:
  explicit WriteLimit(const boost::asio::any_io_executor& executor) : timer_(executor) {}
  ~WriteLimit() { let_go(); }
  WriteLimit(const WriteLimit&) = delete;
  WriteLimit& operator=(const WriteLimit&) = delete;

  template <class OnExpiry>
  void arm(std::chrono::steady_clock::duration limit, OnExpiry on_expiry) {
    const std::uint64_t write = ++state_->write;
    state_->armed = true;
    timer_.expires_after(limit);
    timer_.async_wait(
        [state = state_, write, on_expiry = std::move(on_expiry)](const boost::system::error_code& ec) mutable {
          if (!ec && state->armed && state->write == write) on_expiry();
        });
  }

  void let_go() {
    state_->armed = false;
    timer_.cancel();
  }

 private:
  // Shared with the expiry handlers, which may run after the limit has gone: whether a write is under way, and
  // which one (an expiry of an earlier write never ends a later one).
  struct State {
    std::uint64_t write = 0;
    bool armed = false;
  };
  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tavrel::adapters::http
