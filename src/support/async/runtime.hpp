#pragma once
// The runtime of the hub: one io_context run by one thread per core, plus the blocking pool
// (support/async/blocking.hpp), plus, when asked for, single-threaded side loops (the HTTP connections': each
// connection lives on one of them, so its reads, handlers and writes never cross threads). run() blocks until
// stop(); an exception that escapes a handler is logged and the thread goes back to the loop.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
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

// Tests: hooks into the pool calls of a runtime's loops and their teardown, never set by the hub itself.
struct RuntimeHooks {
  // Called in the teardown of each loop once its pool calls that had not begun are cut off, with the number of
  // running ones it then waits for (end_pool_calls_of's `waits`).
  std::function<void(std::size_t running)> pool_calls_wait;
  // Called on the pool side right after each pool call of one of its loops has handed its result back, while the
  // caller's executor is still held (the step each loop's LoopPoolCalls is made with).
  std::function<void()> hand_back;
};

class Runtime {
 public:
  // `threads` loop threads; 0 means one per core. `side_loops` more loops of one thread each.
  explicit Runtime(unsigned threads = 0, unsigned side_loops = 0, RuntimeHooks hooks = {});
  ~Runtime();  // stops and joins the threads it started, then ends the pool calls of its loops (end_pool_calls_of)
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::thread_pool& blocking();
  unsigned threads() const { return threads_; }
  // The side loops' executors (none unless asked for). Each runs on its own thread from run() or start() until
  // stop(), and goes with the runtime.
  std::vector<boost::asio::any_io_executor> side_loops() const;

  // Runs the loop on the calling thread and threads()-1 more (and each side loop on a thread of its own) until
  // stop(); returns once all have left.
  void run();
  // Runs the loop on threads() background threads and returns at once (tests, tools); join() waits.
  void start();
  // Asks every loop thread (side loops too) to leave; safe from any thread and from handlers. Idempotent.
  void stop();
  // Waits for the threads start() made.
  void join();
  bool stopped() const { return io_.stopped(); }

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  struct SideLoop {
    SideLoop();
    boost::asio::io_context io;
    WorkGuard work;
  };
  static void loop(boost::asio::io_context& io);
  void start_side_loops(std::vector<std::thread>& into);

  unsigned threads_;
  RuntimeHooks hooks_;
  boost::asio::io_context io_;
  std::optional<WorkGuard> work_;
  std::vector<std::unique_ptr<SideLoop>> side_;
  std::vector<std::thread> workers_;
};

// The loop the calling thread runs: set on each thread of a Runtime (shared loop and side loops) and while block_on
// runs a loop; none anywhere else.
std::optional<boost::asio::any_io_executor> this_thread_loop();

// Marks the calling thread as running `ex`'s loop while it lives (restoring the mark it found).
class LoopThreadMark {
 public:
  explicit LoopThreadMark(boost::asio::any_io_executor ex);
  ~LoopThreadMark();
  LoopThreadMark(const LoopThreadMark&) = delete;
  LoopThreadMark& operator=(const LoopThreadMark&) = delete;

 private:
  std::optional<boost::asio::any_io_executor> previous_;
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
  LoopThreadMark mark(io.get_executor());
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
  LoopThreadMark mark(io.get_executor());
  while (!done && io.run_one() > 0) {
  }
  if (!done) throw std::runtime_error("block_on: the loop ran out of work before the operation ended");
  if (error) std::rethrow_exception(error);
}

}  // namespace tavrel::async
