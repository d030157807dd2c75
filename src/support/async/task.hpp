#pragma once
// Background tasks with a handle: spawn a coroutine, abort it (it stops at its next suspension point),
// ask whether it has finished, await its end. The exception that cancellation raises, and any other
// exception of the body, stop at the task's edge: they never reach the loop.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tavrel::async {

enum class TaskEnd {
  completed,  // the body returned
  aborted,    // the body stopped on cancellation (abort, or operation_aborted from its own work)
  failed,     // the body threw anything else (logged)
};

// A copyable handle; dropping it neither aborts nor waits for the task.
class Task {
 public:
  // An empty handle: finished, nothing to abort.
  Task() = default;

  // Starts `body` on a strand of `ex`. `name` appears in the log when the body fails.
  static Task spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> body,
                    std::string name = {});
  // The same with a callable that makes the body; the callable lives as long as the body, so a lambda's
  // captures stay valid (calling a capturing lambda coroutine in place would leave them dangling).
  template <class F>
    requires std::is_invocable_r_v<boost::asio::awaitable<void>, F&>
  static Task spawn(const boost::asio::any_io_executor& ex, F make_body, std::string name = {}) {
    return spawn(ex, run_callable(std::move(make_body)), std::move(name));
  }

  // Requests the stop; safe from any thread, any number of times, also after the end.
  void abort() const;
  bool finished() const;
  // How it ended; nullopt while running.
  std::optional<TaskEnd> end() const;
  // Waits for the end. Cancelling the waiter does not abort the task.
  boost::asio::awaitable<TaskEnd> join() const;
  // Blocks the calling thread (never a loop thread) until the end or the time passes; true at the end.
  bool wait_finished(std::chrono::milliseconds timeout) const;

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class F>
  static boost::asio::awaitable<void> run_callable(F f) {
    co_await f();
  }

  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavrel::async
