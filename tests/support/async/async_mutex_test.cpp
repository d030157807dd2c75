#include "support/async/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async/async_clock.hpp"
#include "support/async/runtime.hpp"
#include "support/async/task.hpp"

namespace tavrel::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

TEST(AsyncMutex, WaitersAcquireInTheOrderTheyArrived) {
  asio::io_context io;
  AsyncMutex m;
  auto holder = m.try_lock();
  ASSERT_TRUE(holder);
  EXPECT_FALSE(m.try_lock());

  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      auto guard = co_await m.lock();
      order.push_back(i);
      co_await yield();  // hold it across a suspension
    }, asio::detached);
  }
  io.poll();
  EXPECT_EQ(m.waiting(), 5u);
  // Someone arriving now must queue behind them, not jump in.
  EXPECT_FALSE(m.try_lock());

  holder->unlock();
  io.restart();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(m.locked());
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, ACancelledWaiterLeavesTheQueueAndTakesNobodysTurn) {
  asio::io_context io;
  AsyncMutex m;
  auto holder = m.try_lock();
  std::vector<char> order;
  auto waiter = [&](char name) {
    return Task::spawn(io.get_executor(), [&, name]() -> asio::awaitable<void> {
      auto guard = co_await m.lock();
      order.push_back(name);
    });
  };
  Task a = waiter('a'), b = waiter('b'), c = waiter('c');
  io.poll();
  ASSERT_EQ(m.waiting(), 3u);
  b.abort();
  io.restart();
  io.poll();
  EXPECT_EQ(b.end(), TaskEnd::aborted);
  EXPECT_EQ(m.waiting(), 2u);
  EXPECT_TRUE(m.locked());

  holder.reset();
  io.restart();
  io.run();
  EXPECT_EQ(order, (std::vector<char>{'a', 'c'}));
  EXPECT_EQ(a.end(), TaskEnd::completed);
  EXPECT_EQ(c.end(), TaskEnd::completed);
  EXPECT_FALSE(m.locked());
}

TEST(AsyncMutex, AnAbortLandingRightAfterTheHandOverStillPassesTheLockOn) {
  asio::io_context io;
  ManualClock clock;
  AsyncMutex m;
  auto holder = m.try_lock();
  bool b_got_it = false;
  Task b = Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    auto guard = co_await m.lock();
    b_got_it = true;
    co_await clock.sleep_ms(1000);  // stopped here by the abort, guard in hand
  });
  bool c_got_it = false;
  Task c = Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    auto guard = co_await m.lock();
    c_got_it = true;
  });
  io.poll();
  ASSERT_EQ(m.waiting(), 2u);
  // The hand-over and the abort are both under way before b runs again.
  holder.reset();
  b.abort();
  io.restart();
  io.run();
  EXPECT_EQ(b.end(), TaskEnd::aborted);
  EXPECT_TRUE(b_got_it);
  EXPECT_TRUE(c_got_it);
  EXPECT_FALSE(m.locked());
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(AsyncMutex, GuardMovesAndUnlocksOnce) {
  AsyncMutex m;
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  AsyncMutex::Guard moved = std::move(*g);
  EXPECT_FALSE(g->owns_lock());
  EXPECT_TRUE(moved.owns_lock());
  g.reset();  // the moved-from guard unlocks nothing
  EXPECT_TRUE(m.locked());
  moved.unlock();
  moved.unlock();
  EXPECT_FALSE(m.locked());
  auto again = m.try_lock();
  EXPECT_TRUE(again);
}

TEST(AsyncMutex, ExcludesAcrossLoopThreadsWhileWaitersAreAborted) {
  Runtime rt(4);
  rt.start();
  AsyncMutex m;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  long counter = 0;  // plain on purpose: only the lock protects it
  std::atomic<long> entries{0};
  std::vector<Task> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(Task::spawn(rt.executor(), [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 300; ++i) {
        auto guard = co_await m.lock();
        if (inside.fetch_add(1) != 0) overlap = true;
        struct Leave {
          std::atomic<int>& n;
          ~Leave() { n.fetch_sub(1); }
        } leave{inside};  // also when an abort ends the task right here
        co_await yield();
        ++counter;
        ++entries;
      }
    }));
  }
  // Abort a few of them somewhere along the way.
  while (entries < 200) std::this_thread::yield();
  tasks[1].abort();
  tasks[4].abort();
  while (entries < 600) std::this_thread::yield();
  tasks[6].abort();
  for (auto& t : tasks) ASSERT_TRUE(t.wait_finished(20s));
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, entries.load());
  EXPECT_FALSE(m.locked());
  EXPECT_EQ(m.waiting(), 0u);
  int completed = 0;
  for (auto& t : tasks) completed += t.end() == TaskEnd::completed;
  EXPECT_GE(completed, 5);
}

}  // namespace
}  // namespace tavrel::async
