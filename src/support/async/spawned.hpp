#pragma once
// Coroutine threads started with co_spawn end safely, also when they are cancelled before they first wait.
//
// Asio 1.81's co_spawn ends a thread whose body never suspended with one more wait (a post), outside its own
// error handling. That wait checks the thread's cancellation state like any other: when the thread has been
// cancelled by then (the body threw operation_aborted at its first co_await, or the cancellation came while it
// ran), it throws out of the loop's run() and the thread's completion handler is never called, so a parallel
// group or a task waits for it forever. `whole_body` turns the check off once the body has ended, so the
// end-of-thread wait cannot throw; the body's own result or exception passes through unchanged.
//
// Use it only as the whole body of a spawned thread (it changes the thread's setting, so inside another
// coroutine it would change the caller's): through Task::spawn, spawn_deferred, or as an operand of the
// awaitable operators, which spawn each operand as a thread.
#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>

namespace tavrel::async {

template <class T, class Executor>
boost::asio::awaitable<T, Executor> whole_body(boost::asio::awaitable<T, Executor> body) {
  namespace asio = boost::asio;
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      co_await asio::this_coro::throw_if_cancelled(false);
      co_return;
    } else {
      T value = co_await std::move(body);
      co_await asio::this_coro::throw_if_cancelled(false);
      co_return value;
    }
  } catch (...) {
    error = std::current_exception();
  }
  co_await asio::this_coro::throw_if_cancelled(false);
  std::rethrow_exception(error);
}

// co_spawn(ex, body, deferred) for a parallel group, with the body guarded by whole_body.
template <class Executor, class T, class AwaitableExecutor>
auto spawn_deferred(const Executor& ex, boost::asio::awaitable<T, AwaitableExecutor> body) {
  return boost::asio::co_spawn(ex, whole_body(std::move(body)), boost::asio::deferred);
}

}  // namespace tavrel::async
