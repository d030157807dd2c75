#pragma once
// Runs one coroutine on its own event-loop thread, for tests that drive a background loop with a manual
// clock. stop() (or the destructor) cancels the coroutine and waits for it to end, so nothing it holds
// outlives the test; one that does not end fails the test.
#include <atomic>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "process_watch.hpp"
#include "support/async/blocking.hpp"

namespace tavrel::testing {

class LoopThread {
 public:
  LoopThread() : guard_(boost::asio::make_work_guard(io_)) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopThread() { stop(); }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  void spawn(boost::asio::awaitable<void> body) {
    spawned_ = true;
    boost::asio::co_spawn(io_, std::move(body),
                          boost::asio::bind_cancellation_slot(signal_.slot(), [this](std::exception_ptr) {
                            ended_ = true;
                          }));
  }

  // True once the coroutine has ended by itself (or by stop()).
  bool ended() const { return ended_; }

  void stop() {
    if (!thread_.joinable()) return;
    boost::asio::post(io_, [this] { signal_.emit(boost::asio::cancellation_type::terminal); });
    // A coroutine that has not ended 20 s after it was cancelled is a fault of the code under test: the test
    // fails, and the loop is then stopped by force.
    if (!eventually([this] { return !spawned_ || ended_; })) {
      ADD_FAILURE() << "the coroutine on the loop thread had not ended 20 s after it was cancelled";
    }
    // The loop may be destroyed only once nothing else holds its work: a blocking job that has just handed its
    // result back still holds the loop's executor on a pool thread for a moment after the coroutine resumed and
    // ended. Without the guard the loop's run ends by itself when the last holder lets go; it is stopped by force
    // only when something still holds it after the wait.
    guard_.reset();
    eventually([this] { return io_.stopped(); });
    io_.stop();
    thread_.join();
    async::wait_for_hand_backs();
  }

  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  boost::asio::cancellation_signal signal_;
  bool spawned_ = false;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace tavrel::testing
