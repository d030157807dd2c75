#include "support/async/time_limit.hpp"

namespace tavrel::async {

boost::asio::awaitable<bool> within_ms(AsyncClock& clock, std::int64_t ms, boost::asio::awaitable<void> op) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto [order, op_error, sleep_error] =
      co_await asio::experimental::make_parallel_group(async::spawn_deferred(ex, std::move(op)),
                                                       async::spawn_deferred(ex, clock.sleep_ms(ms)))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return true;
  }
  if (sleep_error) std::rethrow_exception(sleep_error);
  co_return false;
}

}  // namespace tavrel::async
