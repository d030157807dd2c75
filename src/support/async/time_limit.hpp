#pragma once
// Bounding a wait with a clock: the operation's value when it ends in time, nullopt (and the operation
// cancelled) when the time passes first. An exception of the operation passes through; cancelling the
// caller cancels both.
//
// The operation and the sleep run side by side on the caller's executor, and each one's end cancels the
// other from there: call it from a task (every task runs on a strand), never from a coroutine spawned
// straight onto a loop that several threads run, where the two would run at once.
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async/async_clock.hpp"
#include "support/async/spawned.hpp"

namespace tavrel::async {

// T must be default-constructible.
template <class T>
boost::asio::awaitable<std::optional<T>> within_ms(AsyncClock& clock, std::int64_t ms, boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto [order, op_error, value, sleep_error] =
      co_await asio::experimental::make_parallel_group(async::spawn_deferred(ex, std::move(op)),
                                                       async::spawn_deferred(ex, clock.sleep_ms(ms)))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return std::optional<T>(std::move(value));
  }
  if (sleep_error) std::rethrow_exception(sleep_error);  // the caller itself was cancelled
  co_return std::nullopt;
}

// True when `op` ended in time.
boost::asio::awaitable<bool> within_ms(AsyncClock& clock, std::int64_t ms, boost::asio::awaitable<void> op);

}  // namespace tavrel::async
