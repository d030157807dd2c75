#include "support/async/task.hpp"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "support/async/detail/wait_queue.hpp"
#include "support/async/spawned.hpp"
#include "support/core/log.hpp"

namespace tavrel::async {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "tavrel_server::support::async::task";
// How often stop() looks whether the aborted members have ended.
constexpr std::chrono::milliseconds kStopPoll{5};

bool is_cancellation(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted;
}

// Present in a context that one thread runs.
class OneThread final : public asio::execution_context::service {
 public:
  using key_type = OneThread;
  static inline asio::execution_context::id id;
  explicit OneThread(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

 private:
  void shutdown() override {}
};

// `ex` when it already serialises its handlers, else a new strand over it.
asio::any_io_executor strand_for(const asio::any_io_executor& ex) {
  if (ex.target<asio::strand<asio::any_io_executor>>() || ex.target<asio::strand<asio::io_context::executor_type>>())
    return ex;
  if (const auto* loop = ex.target<asio::io_context::executor_type>();
      loop && asio::has_service<OneThread>(loop->context())) {
    return ex;
  }
  return asio::make_strand(ex);
}
}  // namespace

void mark_one_thread(asio::execution_context& ctx) { asio::use_service<OneThread>(ctx); }

bool runs_alone_here(const asio::any_io_executor& ex) {
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) return strand->running_in_this_thread();
  if (const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>())
    return strand->running_in_this_thread();
  if (const auto* loop = ex.target<asio::io_context::executor_type>()) {
    return asio::has_service<OneThread>(loop->context()) && loop->running_in_this_thread();
  }
  return false;
}

struct TaskGroup::State : detail::WaitQueue {
  // All guarded by mu.
  std::unordered_map<std::uint64_t, std::weak_ptr<Task::State>> members;
  std::uint64_t next_id = 1;
  bool closed = false;
};

struct Task::State : detail::WaitQueue {
  explicit State(std::string n) : name(std::move(n)) {}

  // Guarded by mu. Let go as soon as the body's frame is gone (ended, or torn down with its loop): a
  // strand must not outlive its loop, and a handle may well do so.
  std::optional<asio::any_io_executor> strand;
  std::string name;
  // Touched only on the strand (or at teardown); holds the strand too, so it goes with it.
  std::optional<asio::cancellation_signal> signal;
  std::optional<TaskEnd> end;  // guarded by mu
  bool announced = false;      // guarded by mu; the end is set and the task has left its groups
  // Guarded by mu. An abort is emitted only once the body has begun: before that the signal's slot may still be
  // being filled by the spawn on another thread, so an earlier abort is left here for the body to find.
  bool started = false;
  bool abort_pending = false;
  std::condition_variable ended;
  // The groups this task is a member of, with its id in each; set before the body starts.
  std::vector<std::pair<std::weak_ptr<TaskGroup::State>, std::uint64_t>> groups;

  void leave_groups() {
    for (auto& [weak, id] : groups) {
      if (auto g = weak.lock()) {
        std::lock_guard lock(g->mu);
        g->members.erase(id);
        g->wake_all_locked();
      }
    }
    groups.clear();
  }

  // In this order: whoever sees a group empty also sees each member's end, and whoever waits for the end
  // also finds the task gone from its groups.
  void finish(TaskEnd e) {
    {
      std::lock_guard lock(mu);
      end = e;
    }
    leave_groups();
    {
      std::lock_guard lock(mu);
      announced = true;
      wake_all_locked();
    }
    ended.notify_all();
  }
};

namespace {

// Per execution context: the group of every task started on it.
class LoopTasks final : public asio::execution_context::service {
 public:
  using key_type = LoopTasks;
  static inline asio::execution_context::id id;

  explicit LoopTasks(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  TaskGroup group;

 private:
  void shutdown() override {}
};

}  // namespace

// The body as the task runs it: it begins by taking up an abort that came before it could be emitted.
asio::awaitable<void> Task::gated(std::shared_ptr<State> state, asio::awaitable<void> body) {
  bool aborted = false;
  {
    std::lock_guard lock(state->mu);
    state->started = true;
    aborted = state->abort_pending;
  }
  if (aborted) throw boost::system::system_error(asio::error::operation_aborted);
  co_await std::move(body);
}

Task Task::spawn(const asio::any_io_executor& ex, asio::awaitable<void> body, std::string name) {
  return start(ex, std::move(body), std::move(name), nullptr);
}

Task Task::start(const asio::any_io_executor& ex, asio::awaitable<void> body, std::string name, TaskGroup* also) {
  Task task;
  task.state_ = std::make_shared<State>(std::move(name));
  auto state = task.state_;
  auto strand = strand_for(ex);
  state->strand = strand;
  state->signal.emplace();
  // Enters the task into a group; true when the group is closed (the task must start aborted).
  auto join_group = [&state](const std::shared_ptr<TaskGroup::State>& group) {
    std::lock_guard lock(group->mu);
    const std::uint64_t id = group->next_id++;
    group->members.emplace(id, state);
    state->groups.emplace_back(group, id);
    return group->closed;
  };
  bool closed = join_group(loop_tasks(ex).state_);
  if (also) closed = join_group(also->state_) || closed;
  // Runs when the last copy of the completion handler goes (on the strand once it has been called, or
  // when the loop is torn down with the body asleep).
  std::shared_ptr<void> release(nullptr, [state](void*) {
    {
      std::lock_guard lock(state->mu);
      state->strand.reset();
      state->signal.reset();
    }
    state->leave_groups();
  });
  asio::co_spawn(strand, whole_body(gated(state, std::move(body))),
                 asio::bind_cancellation_slot(state->signal->slot(), [state, release](std::exception_ptr e) {
                   if (!e) return state->finish(TaskEnd::completed);
                   try {
                     std::rethrow_exception(e);
                   } catch (const boost::system::system_error& err) {
                     if (is_cancellation(err.code())) return state->finish(TaskEnd::aborted);
                     log::error(kTarget, "작업이 오류로 끝났다", {{"task", state->name}, {"error", err.what()}});
                   } catch (const std::exception& err) {
                     log::error(kTarget, "작업이 오류로 끝났다", {{"task", state->name}, {"error", err.what()}});
                   } catch (...) {
                     log::error(kTarget, "작업이 알 수 없는 예외로 끝났다", {{"task", state->name}});
                   }
                   state->finish(TaskEnd::failed);
                 }));
  if (closed) task.abort();
  return task;
}

void Task::abort_state(const std::shared_ptr<State>& state) {
  std::optional<asio::any_io_executor> strand;
  {
    std::lock_guard lock(state->mu);
    if (state->end || !state->strand) return;
    strand = state->strand;
  }
  // The signal belongs to the strand the body runs on; emitting there keeps it from racing the body. A task
  // whose body has not begun yet (its spawn may still be under way on another thread) is left a note instead.
  asio::post(*strand, [state] {
    bool emit = false;
    {
      std::lock_guard lock(state->mu);
      if (state->end.has_value() || !state->signal.has_value()) return;
      emit = state->started;
      if (!emit) state->abort_pending = true;
    }
    if (emit) state->signal->emit(asio::cancellation_type::terminal);
  });
}

void Task::abort() const {
  if (state_) abort_state(state_);
}

bool Task::finished() const { return end().has_value(); }

std::optional<TaskEnd> Task::end() const {
  if (!state_) return TaskEnd::completed;
  std::lock_guard lock(state_->mu);
  return state_->end;
}

asio::awaitable<TaskEnd> Task::join() const {
  if (!state_) co_return TaskEnd::completed;
  std::shared_ptr<State> s = state_;
  State* raw = s.get();
  co_await s->until([raw] { return raw->announced; });
  std::lock_guard lock(s->mu);
  co_return *s->end;
}

bool Task::wait_finished(std::chrono::milliseconds timeout) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mu);
  return state_->ended.wait_for(lock, timeout, [&] { return state_->announced; });
}

// ---- TaskGroup ----

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() = default;

Task TaskGroup::spawn(const asio::any_io_executor& ex, asio::awaitable<void> body, std::string name) {
  return Task::start(ex, std::move(body), std::move(name), this);
}

void TaskGroup::abort_all() {
  std::vector<std::shared_ptr<Task::State>> members;
  {
    std::lock_guard lock(state_->mu);
    members.reserve(state_->members.size());
    for (auto& [id, weak] : state_->members) {
      if (auto t = weak.lock()) members.push_back(std::move(t));
    }
  }
  for (auto& t : members) Task::abort_state(t);
}

void TaskGroup::close() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
}

asio::awaitable<void> TaskGroup::join_all() {
  auto s = state_;
  State* raw = s.get();
  co_await s->until([raw] { return raw->members.empty(); });
}

asio::awaitable<bool> TaskGroup::stop(std::chrono::milliseconds limit) {
  close();
  abort_all();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (running() == 0) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(kStopPoll);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(state_->mu);
  return state_->members.size();
}

std::vector<std::string> TaskGroup::running_names() const {
  std::vector<std::shared_ptr<Task::State>> members;
  {
    std::lock_guard lock(state_->mu);
    for (auto& [id, weak] : state_->members) {
      if (auto t = weak.lock()) members.push_back(std::move(t));
    }
  }
  std::vector<std::string> names;
  names.reserve(members.size());
  for (auto& t : members) names.push_back(t->name.empty() ? std::string("(이름 없음)") : t->name);
  return names;
}

asio::any_io_executor loop_executor(const asio::any_io_executor& ex) {
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return loop_executor(s->get_inner_executor());
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return ex;
}

TaskGroup& loop_tasks(asio::execution_context& ctx) { return asio::use_service<LoopTasks>(ctx).group; }

TaskGroup& loop_tasks(const asio::any_io_executor& ex) {
  return loop_tasks(asio::query(ex, asio::execution::context));
}

}  // namespace tavrel::async
