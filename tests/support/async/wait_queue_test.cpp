#include "support/async/detail/wait_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async/async_clock.hpp"
#include "support/async/async_mutex.hpp"
#include "support/async/channel.hpp"
#include "support/async/runtime.hpp"
#include "support/async/task.hpp"

namespace tavrel::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A loop torn down while coroutines still wait in the primitives must free them (the leak checker
// of the sanitizer build watches this), and must not run them.
TEST(WaitQueue, WaitersStillQueuedWhenTheLoopGoesAwayAreFreedNotRun) {
  ManualClock clock;
  AsyncMutex mutex;
  Channel<int> channel(1);
  int resumed = 0;
  {
    Runtime rt(2);
    rt.start();
    Task holder = Task::spawn(rt.executor(), [&]() -> asio::awaitable<void> {
      auto guard = co_await mutex.lock();
      co_await clock.sleep_ms(1000);
      ++resumed;
    });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    Task queued = Task::spawn(rt.executor(), [&]() -> asio::awaitable<void> {
      auto guard = co_await mutex.lock();
      ++resumed;
    });
    Task receiver = Task::spawn(rt.executor(), [&]() -> asio::awaitable<void> {
      co_await channel.receive();
      ++resumed;
    });
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (mutex.waiting() < 1) ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    rt.stop();
    rt.join();
  }
  EXPECT_EQ(resumed, 0);
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_EQ(mutex.waiting(), 0u);
  // The holder's guard went with its frame: the lock is free again.
  EXPECT_FALSE(mutex.locked());
}

TEST(WaitQueue, AWakeUpIsAHintAndUntilChecksTheConditionAgain) {
  asio::io_context io;
  auto q = std::make_shared<detail::WaitQueue>();
  bool flag = false;
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await q->until([&] { return flag; });
    done = true;
  }, asio::detached);
  io.poll();
  {
    std::lock_guard lock(q->mu);
    q->wake_all_locked();  // for some other condition
  }
  io.restart();
  io.poll();
  EXPECT_FALSE(done);
  {
    std::lock_guard lock(q->mu);
    flag = true;
    q->wake_all_locked();
  }
  io.restart();
  io.poll();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace tavrel::async
