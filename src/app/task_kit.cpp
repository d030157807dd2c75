#include "app/task_kit.hpp"

#include <chrono>
#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "support/core/log.hpp"

namespace tavrel::app {

namespace {
constexpr std::string_view kTarget = "tavrel_server::app::task_kit";
}

asio::awaitable<void> Gate::wait() {
  boost::system::error_code ec;
  // A closed channel answers every waiter (and every later receive) with an error at once.
  co_await ch_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

TaskHandle TaskHandle::spawn(const asio::any_io_executor& ex, asio::awaitable<void> body) {
  TaskHandle h;
  h.state_ = std::make_shared<State>(ex);
  auto st = h.state_;
  asio::co_spawn(st->strand, std::move(body),
                 asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const boost::system::system_error& se) {
                       if (se.code() != asio::error::operation_aborted)
                         log::warn(kTarget, "작업이 오류로 끝났다", {{"error", std::string(se.what())}});
                     } catch (const std::exception& x) {
                       log::warn(kTarget, "작업이 오류로 끝났다", {{"error", std::string(x.what())}});
                     } catch (...) {
                       log::warn(kTarget, "작업이 오류로 끝났다");
                     }
                   }
                   st->finished.store(true);
                   st->done.fire();
                 }));
  return h;
}

void TaskHandle::abort() const {
  if (!state_ || state_->finished.load()) return;
  auto st = state_;
  // The signal belongs to the task's strand: emit it there.
  asio::post(st->strand, [st] {
    if (!st->finished.load()) st->signal.emit(asio::cancellation_type::all);
  });
}

asio::awaitable<void> TaskHandle::wait() const {
  if (!state_) co_return;
  auto st = state_;
  co_await st->done.wait();
}

asio::awaitable<FifoMutex::Guard> FifoMutex::lock() {
  // The one-slot channel holds the token of the owner; later senders queue in arrival order.
  co_await ch_.async_send(boost::system::error_code{}, asio::use_awaitable);
  co_return Guard(this);
}

asio::awaitable<void> sleep_ms(std::int64_t ms) {
  if (ms <= 0) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace tavrel::app
