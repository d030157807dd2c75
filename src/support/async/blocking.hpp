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

template <class F>
auto on_blocking_pool(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // NOTE: the job is a named local: g++ 12 destroys a non-trivial temporary of a co_await expression twice
  // (a job capturing a std::string or a path was freed twice).
  auto job = [f = std::move(fn)]() mutable -> boost::asio::awaitable<R> { co_return f(); };
  co_return co_await boost::asio::co_spawn(blocking_pool(), std::move(job), boost::asio::use_awaitable);
}

}  // namespace tavrel::async
