#include "support/async/async_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/async/runtime.hpp"
#include "support/async/task.hpp"
#include "support/async/time_limit.hpp"

namespace tavrel::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ManualClock, AdvanceWakesOnlySleepersWhoseDeadlineHasCome) {
  asio::io_context io;
  ManualClock clock(1000);
  std::vector<int> woke;
  for (int d : {30, 10, 20}) {
    asio::co_spawn(io, [&clock, &woke, d]() -> asio::awaitable<void> {
      co_await clock.sleep_ms(d);
      woke.push_back(d);
    }, asio::detached);
  }
  io.poll();
  EXPECT_EQ(clock.sleepers(), 3u);

  struct Step {
    std::int64_t advance;
    std::vector<int> woke_so_far;
  };
  // 1009: none; 1015: the 10 ms sleeper; 1025: the 20 ms one; 1030: the last (a deadline reached exactly).
  for (const Step& step : {Step{9, {}}, Step{6, {10}}, Step{10, {10, 20}}, Step{5, {10, 20, 30}}}) {
    clock.advance(step.advance);
    io.restart();
    io.poll();
    EXPECT_EQ(woke, step.woke_so_far) << "at " << clock.now_ms();
  }
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, SettingTimeBackWakesNobodyAndSleepUntilUsesTheAbsoluteTime) {
  asio::io_context io;
  ManualClock clock(5000);
  bool woke = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await clock.sleep_until_ms(6000);
    woke = true;
  }, asio::detached);
  io.poll();
  clock.set_ms(100);
  io.restart();
  io.poll();
  EXPECT_FALSE(woke);
  EXPECT_EQ(clock.now_ms(), 100);
  clock.set_ms(6000);
  io.restart();
  io.poll();
  EXPECT_TRUE(woke);
}

TEST(ManualClock, ZeroOrNegativeSleepEndsWithoutTimeMoving) {
  asio::io_context io;
  ManualClock clock;
  int done = 0;
  for (std::int64_t ms : {0, -5}) {
    asio::co_spawn(io, [&, ms]() -> asio::awaitable<void> {
      co_await clock.sleep_ms(ms);
      ++done;
    }, asio::detached);
  }
  io.poll();
  EXPECT_EQ(done, 2);
}

TEST(ManualClock, SleeperResumesOnItsOwnLoopWhenATestThreadAdvances) {
  Runtime rt(1);
  rt.start();
  ManualClock clock;
  std::thread::id resumed_on;
  std::thread::id loop_thread;
  Task t = Task::spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    loop_thread = std::this_thread::get_id();
    co_await clock.sleep_ms(60'000);
    resumed_on = std::this_thread::get_id();
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(60'000);
  ASSERT_TRUE(t.wait_finished(5s));
  EXPECT_EQ(t.end(), TaskEnd::completed);
  EXPECT_EQ(resumed_on, loop_thread);
  EXPECT_NE(resumed_on, std::this_thread::get_id());
}

TEST(ManualClock, DestroyingTheClockAbortsItsSleepers) {
  Runtime rt(1);
  rt.start();
  auto clock = std::make_unique<ManualClock>();
  Task t = Task::spawn(rt.executor(), [&c = *clock]() -> asio::awaitable<void> { co_await c.sleep_ms(1000); });
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock.reset();
  ASSERT_TRUE(t.wait_finished(5s));
  EXPECT_EQ(t.end(), TaskEnd::aborted);
}

TEST(SystemClock, NowIsTheWallClockAndSleepWaitsAtLeastTheTime) {
  SystemClock clock;
  auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(std::abs(clock.now_ms() - wall), 1000);

  asio::io_context io;
  auto start = std::chrono::steady_clock::now();
  block_on(io, clock.sleep_ms(30));
  auto mid = std::chrono::steady_clock::now();
  block_on(io, clock.sleep_until_ms(clock.now_ms() + 20));
  auto end = std::chrono::steady_clock::now();
  EXPECT_GE(mid - start, 30ms);
  EXPECT_GE(end - mid, 19ms);  // the wall clock's millisecond is cut, not rounded
  EXPECT_LT(end - start, 2s);
}

TEST(TimeLimit, GivesTheValueInTimeAndNothingAfterCancellingTheOperation) {
  asio::io_context io;
  ManualClock clock;
  // In time.
  auto quick = block_on(io, within_ms(clock, 100, []() -> asio::awaitable<int> { co_return 5; }()));
  EXPECT_EQ(quick, std::optional<int>(5));
  EXPECT_EQ(clock.sleepers(), 0u);  // the limit's own sleep was cancelled

  // Too late: the operation (a long sleep) is cancelled when the limit passes.
  bool op_finished = false;
  std::optional<std::optional<int>> late;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    late = co_await within_ms(clock, 100, [&]() -> asio::awaitable<int> {
      co_await clock.sleep_ms(10'000);
      op_finished = true;
      co_return 1;
    }());
  }, asio::detached);
  io.restart();
  io.poll();
  EXPECT_EQ(clock.sleepers(), 2u);
  clock.advance(100);
  io.restart();
  io.poll();
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(*late, std::nullopt);
  EXPECT_FALSE(op_finished);
  EXPECT_EQ(clock.sleepers(), 0u);

  // The operation's own error passes through rather than reading as a timeout.
  EXPECT_THROW(block_on(io, within_ms(clock, 100, []() -> asio::awaitable<void> {
                 throw std::runtime_error("failed");
                 co_return;
               }())),
               std::runtime_error);
}

}  // namespace
}  // namespace tavrel::async
