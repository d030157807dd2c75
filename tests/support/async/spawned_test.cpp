#include "support/async/spawned.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tavrel::async {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> nothing() { co_return; }
asio::awaitable<int> forty_two() { co_return 42; }

bool is_abort(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

// A thread cancelled while its body runs, before the body ever waits: the body's next co_await throws, and the
// thread must still end through its handler, with nothing thrown out of the loop.
TEST(WholeBody, AThreadCancelledBeforeItsFirstWaitEndsThroughItsHandler) {
  struct Case {
    const char* name;
    bool body_waits_after_cancel;  // false: the body returns without another co_await
  };
  for (const Case c : {Case{"awaits after the cancel", true}, Case{"returns after the cancel", false}}) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    auto strand = asio::make_strand(ctx);
    asio::cancellation_signal signal;
    std::optional<std::exception_ptr> ended;
    auto body = [&]() -> asio::awaitable<void> {
      signal.emit(asio::cancellation_type::terminal);
      if (c.body_waits_after_cancel) co_await nothing();
    };
    asio::co_spawn(strand, whole_body(body()),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { ended = e; }));
    EXPECT_NO_THROW(ctx.run());
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(is_abort(*ended), c.body_waits_after_cancel);
  }
}

// A thread with a value, cancelled as it runs: the value (or the abort) reaches the handler.
TEST(WholeBody, AValueThreadCancelledAsItRunsStillCompletes) {
  asio::io_context ctx;
  asio::cancellation_signal signal;
  std::optional<int> got;
  bool called = false;
  auto body = [&]() -> asio::awaitable<int> {
    signal.emit(asio::cancellation_type::terminal);
    co_return 7;
  };
  asio::co_spawn(ctx, whole_body(body()),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, int v) {
                   called = true;
                   if (!e) got = v;
                 }));
  EXPECT_NO_THROW(ctx.run());
  EXPECT_TRUE(called);
  EXPECT_EQ(got, 7);
}

// In a parallel group, a sibling that ends at once cancels the other before it has waited: the group completes.
TEST(WholeBody, AParallelGroupWhoseLoserIsCancelledBeforeItWaitsCompletes) {
  asio::io_context ctx;
  std::optional<int> winner_value;
  bool group_done = false;
  auto run = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto loser = [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(asio::use_awaitable);
    };
    auto [order, e0, value, e1] =
        co_await asio::experimental::make_parallel_group(spawn_deferred(ex, forty_two()), spawn_deferred(ex, loser()))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    EXPECT_EQ(order[0], 0u);
    EXPECT_FALSE(e0);
    EXPECT_TRUE(is_abort(e1));
    winner_value = value;
    group_done = true;
  };
  asio::co_spawn(ctx, whole_body(run()), [](std::exception_ptr e) { EXPECT_FALSE(e); });
  EXPECT_NO_THROW(ctx.run());
  EXPECT_TRUE(group_done);
  EXPECT_EQ(winner_value, 42);
}

}  // namespace
}  // namespace tavrel::async
