#pragma once
// Runs one coroutine on its own event-loop thread, for tests that drive a background loop with a manual
// clock. stop() (or the destructor) cancels the coroutine and waits for it to end, so nothing it holds
// outlives the test.
#include <atomic>
#include <chrono>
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
    for (int i = 0; i < 1000 && spawned_ && !ended_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    guard_.reset();
    io_.stop();
    thread_.join();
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
