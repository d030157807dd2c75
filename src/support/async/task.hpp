#pragma once
// Background tasks with an owner: spawn a coroutine, abort it (it stops at its next suspension point),
// ask whether it has finished, await its end. The exception that cancellation raises, and any other
// exception of the body, stop at the task's edge: they are logged and never reach the loop.
//
// Every task belongs to the group of the loop it runs on (loop_tasks), whatever else holds it: shutdown
// stops that group, so no coroutine frame is left waiting when the loop goes. An owner that starts and
// stops tasks of its own (a terminal session, a connection) spawns them into a TaskGroup of its own too.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

namespace tavrel::async {

enum class TaskEnd {
  completed,  // the body returned
  aborted,    // the body stopped on cancellation (abort, or operation_aborted from its own work)
  failed,     // the body threw anything else (logged)
};

class TaskGroup;

// Marks `ctx` as run by one thread only (a side loop): tasks started on its plain executor run there as they
// are, with no strand of their own, since nothing on it runs at once anyway. Mark it before starting tasks there.
void mark_one_thread(boost::asio::execution_context& ctx);
// Whether the calling thread runs `ex` now with nothing else on `ex` able to run meanwhile: inside a strand's
// handler, or on a loop marked mark_one_thread. False for any other executor.
bool runs_alone_here(const boost::asio::any_io_executor& ex);

// A copyable handle; dropping it neither aborts nor waits for the task.
class Task {
 public:
  // An empty handle: finished, nothing to abort.
  Task() = default;

  // Starts `body` on a strand of `ex` (on `ex` itself when it is a strand or a loop marked mark_one_thread). `name` appears in the log when
  // the body fails and when shutdown finds it still running.
  static Task spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> body,
                    std::string name = {});
  // The same with a callable that makes the body; the callable lives as long as the body, so a lambda's
  // captures stay valid (calling a capturing lambda coroutine in place would leave them dangling).
  template <class F>
    requires std::is_invocable_r_v<boost::asio::awaitable<void>, F&>
  static Task spawn(const boost::asio::any_io_executor& ex, F make_body, std::string name = {}) {
    return spawn(ex, run_callable(std::move(make_body)), std::move(name));
  }

  // Requests the stop; safe from any thread, any number of times, also after the end. A body that has begun stops at
  // its next wait; one whose start is still under way (spawned on another thread just now) does not run at all.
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
  friend class TaskGroup;
  template <class F>
  static boost::asio::awaitable<void> run_callable(F f) {
    co_await f();
  }

  struct State;
  static Task start(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> body, std::string name,
                    TaskGroup* also);
  static void abort_state(const std::shared_ptr<State>& state);
  static boost::asio::awaitable<void> gated(std::shared_ptr<State> state, boost::asio::awaitable<void> body);
  std::shared_ptr<State> state_;
};

// A set of running tasks with one owner: spawn into it, abort them all, await them all. A task leaves
// the group when it ends. Dropping the group neither aborts nor waits; its owner stops it first.
class TaskGroup {
 public:
  TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Like Task::spawn; the task is a member of this group and of its loop's group. Spawned into a closed
  // group, the task starts already aborted (it stops at its first wait).
  Task spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> body, std::string name = {});
  template <class F>
    requires std::is_invocable_r_v<boost::asio::awaitable<void>, F&>
  Task spawn(const boost::asio::any_io_executor& ex, F make_body, std::string name = {}) {
    return spawn(ex, Task::run_callable(std::move(make_body)), std::move(name));
  }

  // Aborts every member now running.
  void abort_all();
  // From now on a new member is aborted as it starts.
  void close();
  // Returns once no member runs. Never call it from a member (it would wait for itself).
  boost::asio::awaitable<void> join_all();
  // close(), abort_all(), then waits up to `limit` for the members to end; false when some still run.
  boost::asio::awaitable<bool> stop(std::chrono::milliseconds limit);
  std::size_t running() const;
  // The names of the members still running (for the log).
  std::vector<std::string> running_names() const;

 private:
  friend class Task;
  struct State;
  std::shared_ptr<State> state_;
};

// The loop under `ex`: the executor itself, or the one under a strand. Services that spread their tasks over
// the whole loop are given this, not the strand of the coroutine that builds them (every task they spawn on a
// strand's executor would run on that one strand).
boost::asio::any_io_executor loop_executor(const boost::asio::any_io_executor& ex);

// The group of every task started on the loop (execution context) `ctx`, or on the loop of `ex`.
TaskGroup& loop_tasks(boost::asio::execution_context& ctx);
TaskGroup& loop_tasks(const boost::asio::any_io_executor& ex);

}  // namespace tavrel::async
