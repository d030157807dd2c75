#pragma once
// The runtime of the hub: one io_context run by one thread per core, plus the blocking pool
// (support/async/blocking.hpp). run() blocks until stop(); an exception that escapes a handler is
// logged and the thread goes back to the loop.
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tavrel::async {

class Runtime {
 public:
  // `threads` loop threads; 0 means one per core.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();  // stops and joins the threads it started
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::thread_pool& blocking();
  unsigned threads() const { return threads_; }

  // Runs the loop on the calling thread and threads()-1 more until stop(); returns once all have left.
  void run();
  // Runs the loop on threads() background threads and returns at once (tests, tools); join() waits.
  void start();
  // Asks every loop thread to leave; safe from any thread and from handlers. Idempotent.
  void stop();
  // Waits for the threads start() made.
  void join();
  bool stopped() const { return io_.stopped(); }

 private:
  void loop();

  unsigned threads_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

// Runs `a` on `io` from the calling thread until it is done and returns its value (rethrowing its
// exception). For tests and tools: the context must not be running elsewhere.
template <class T>
T block_on(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    done = true;
    if (e) error = e;
    else value.emplace(std::move(v));
  });
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  if (!done) throw std::runtime_error("block_on: the loop ran out of work before the operation ended");
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

inline void block_on(boost::asio::io_context& io, boost::asio::awaitable<void> a) {
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e) {
    done = true;
    error = e;
  });
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  if (!done) throw std::runtime_error("block_on: the loop ran out of work before the operation ended");
  if (error) std::rethrow_exception(error);
}

}  // namespace tavrel::async
