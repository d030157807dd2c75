#include "support/async/task.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "support/async/detail/wait_queue.hpp"
#include "support/core/log.hpp"

namespace tavrel::async {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "tavrel_server::support::async::task";

bool is_cancellation(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted;
}
}  // namespace

struct Task::State : detail::WaitQueue {
  explicit State(std::string n) : name(std::move(n)) {}

  // Guarded by mu. Let go as soon as the body's frame is gone (ended, or torn down with its loop): a
  // strand must not outlive its loop, and a handle may well do so.
  std::optional<asio::strand<asio::any_io_executor>> strand;
  std::string name;
  // Touched only on the strand (or at teardown); holds the strand too, so it goes with it.
  std::optional<asio::cancellation_signal> signal;
  std::optional<TaskEnd> end;       // guarded by mu
  std::condition_variable ended;

  void finish(TaskEnd e) {
    {
      std::lock_guard lock(mu);
      end = e;
      wake_all_locked();
    }
    ended.notify_all();
  }
};

Task Task::spawn(const asio::any_io_executor& ex, asio::awaitable<void> body, std::string name) {
  Task task;
  task.state_ = std::make_shared<State>(std::move(name));
  auto state = task.state_;
  auto strand = asio::make_strand(ex);
  state->strand = strand;
  state->signal.emplace();
  // Runs when the last copy of the completion handler goes (on the strand once it has been called, or
  // when the loop is torn down with the body asleep).
  std::shared_ptr<void> release(nullptr, [state](void*) {
    std::lock_guard lock(state->mu);
    state->strand.reset();
    state->signal.reset();
  });
  asio::co_spawn(strand, std::move(body),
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
  return task;
}

void Task::abort() const {
  if (!state_) return;
  std::optional<asio::strand<asio::any_io_executor>> strand;
  {
    std::lock_guard lock(state_->mu);
    if (state_->end || !state_->strand) return;
    strand = state_->strand;
  }
  // The signal belongs to the strand the body runs on; emitting there keeps it from racing the body.
  asio::post(*strand, [state = state_] {
    bool running = false;
    {
      std::lock_guard lock(state->mu);
      running = !state->end.has_value() && state->signal.has_value();
    }
    if (running) state->signal->emit(asio::cancellation_type::terminal);
  });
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
  co_await s->until([raw] { return raw->end.has_value(); });
  std::lock_guard lock(s->mu);
  co_return *s->end;
}

bool Task::wait_finished(std::chrono::milliseconds timeout) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mu);
  return state_->ended.wait_for(lock, timeout, [&] { return state_->end.has_value(); });
}

}  // namespace tavrel::async
