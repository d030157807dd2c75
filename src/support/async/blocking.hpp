#pragma once
// Runs blocking work (SQLite calls, file I/O, pseudo-terminal reads) on the blocking pool and resumes the
// awaiting coroutine on its own executor.
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrel::async {

// The process-wide blocking pool (created on first use).
boost::asio::thread_pool& blocking_pool();

// NOTE: g++ 12 mishandles a lambda or an aggregate created inside a co_await expression (its
// captures are copied bitwise into the coroutine frame and destroyed twice). Name such objects in a
// statement of their own and move them into the call, as below; callers must do the same.
template <class F>
auto on_blocking_pool(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto job = [f = std::move(fn)]() mutable -> boost::asio::awaitable<R> { co_return f(); };
  co_return co_await boost::asio::co_spawn(blocking_pool(), std::move(job), boost::asio::use_awaitable);
}

}  // namespace tavrel::async
