#include "support/async/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "support/async/async_clock.hpp"
#include "support/async/runtime.hpp"
#include "support/core/log.hpp"

namespace tavrel::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::mutex log_mu;
std::vector<std::string> log_lines;
void capture(std::string_view line) {
  std::lock_guard lock(log_mu);
  log_lines.emplace_back(line);
}

TEST(Task, EndsAreTellingAndNoExceptionReachesTheLoop) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>()> body;
    TaskEnd end;
    bool logged;
  };
  std::vector<Case> cases;
  cases.push_back({"returns", []() -> asio::awaitable<void> { co_return; }, TaskEnd::completed, false});
  cases.push_back({"throws", []() -> asio::awaitable<void> {
                     throw std::runtime_error("broken invariant");
                     co_return;
                   },
                   TaskEnd::failed, true});
  cases.push_back({"own work aborted", []() -> asio::awaitable<void> {
                     throw boost::system::system_error(asio::error::operation_aborted);
                     co_return;
                   },
                   TaskEnd::aborted, false});

  log::init(*log::Filter::parse("info"), false);
  for (const auto& c : cases) {
    {
      std::lock_guard lock(log_mu);
      log_lines.clear();
    }
    log::set_sink(capture);
    asio::io_context io;
    Task t = Task::spawn(io.get_executor(), c.body, c.name);
    EXPECT_FALSE(t.finished()) << c.name;
    EXPECT_NO_THROW(io.run()) << c.name;
    log::set_sink(nullptr);
    EXPECT_TRUE(t.finished()) << c.name;
    EXPECT_EQ(t.end(), c.end) << c.name;
    std::lock_guard lock(log_mu);
    EXPECT_EQ(log_lines.size(), c.logged ? 1u : 0u) << c.name;
    if (c.logged && !log_lines.empty()) {
      EXPECT_NE(log_lines[0].find(c.name), std::string::npos) << log_lines[0];
      EXPECT_NE(log_lines[0].find("broken invariant"), std::string::npos) << log_lines[0];
    }
  }
}

TEST(Task, AbortStopsATaskWaitingOnALongSteadyTimer) {
  Runtime rt(2);
  rt.start();
  std::atomic<bool> waiting{false};
  bool after_wait = false;
  Task t = Task::spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    waiting = true;
    co_await timer.async_wait(asio::use_awaitable);
    after_wait = true;
  });
  while (!waiting) std::this_thread::yield();
  auto start = std::chrono::steady_clock::now();
  t.abort();
  ASSERT_TRUE(t.wait_finished(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(t.end(), TaskEnd::aborted);
  EXPECT_FALSE(after_wait);
}

TEST(Task, AbortStopsAManualClockSleeperAndLeavesNoSleeperBehind) {
  Runtime rt(2);
  rt.start();
  ManualClock clock;
  bool after_sleep = false;
  Task t = Task::spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    co_await clock.sleep_ms(60'000);
    after_sleep = true;
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_FALSE(t.finished());
  t.abort();
  ASSERT_TRUE(t.wait_finished(5s));
  EXPECT_EQ(t.end(), TaskEnd::aborted);
  EXPECT_EQ(clock.sleepers(), 0u);
  clock.advance(60'000);
  EXPECT_FALSE(after_sleep);
}

TEST(Task, AbortBeforeTheBodyStartsStopsItAtItsFirstWaitAndAbortAfterTheEndIsHarmless) {
  asio::io_context io;
  int steps = 0;
  Task t = Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    ++steps;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    ++steps;
  });
  t.abort();
  io.run();
  EXPECT_EQ(t.end(), TaskEnd::aborted);
  EXPECT_EQ(steps, 1);

  Task done = Task::spawn(io.get_executor(), []() -> asio::awaitable<void> { co_return; });
  io.restart();
  io.run();
  done.abort();
  done.abort();
  io.restart();
  io.run();
  EXPECT_EQ(done.end(), TaskEnd::completed);

  Task empty;
  empty.abort();
  EXPECT_TRUE(empty.finished());
}

TEST(Task, JoinWaitsForTheEndAndAJoinerCancelledDoesNotAbortTheTask) {
  Runtime rt(3);
  rt.start();
  ManualClock clock;
  Task worker = Task::spawn(rt.executor(), [&]() -> asio::awaitable<void> { co_await clock.sleep_ms(100); });
  std::optional<TaskEnd> seen;
  Task joiner = Task::spawn(rt.executor(), [&]() -> asio::awaitable<void> { seen = co_await worker.join(); });
  Task impatient = Task::spawn(rt.executor(), [&]() -> asio::awaitable<void> { co_await worker.join(); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  impatient.abort();
  ASSERT_TRUE(impatient.wait_finished(5s));
  EXPECT_EQ(impatient.end(), TaskEnd::aborted);
  EXPECT_FALSE(worker.finished());

  clock.advance(100);
  ASSERT_TRUE(joiner.wait_finished(5s));
  EXPECT_EQ(seen, TaskEnd::completed);
  EXPECT_EQ(worker.end(), TaskEnd::completed);
}

TEST(Task, AHandleMayOutliveItsLoop) {
  ManualClock clock;
  Task t;
  {
    asio::io_context io;
    t = Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> { co_await clock.sleep_ms(1000); });
    io.poll();
    ASSERT_EQ(clock.sleepers(), 1u);
  }  // the loop goes with the task still asleep
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_FALSE(t.finished());
  t.abort();  // nothing left to stop
  t = Task();
}

TEST(Task, ManyAbortsFromManyThreadsEndEveryTaskOnce) {
  Runtime rt(4);
  rt.start();
  ManualClock clock;
  std::vector<Task> tasks;
  for (int i = 0; i < 32; ++i) {
    tasks.push_back(Task::spawn(rt.executor(), [&]() -> asio::awaitable<void> {
      for (;;) co_await clock.sleep_ms(10);
    }));
  }
  ASSERT_TRUE(clock.wait_for_sleepers(32));
  std::vector<std::thread> aborters;
  for (int k = 0; k < 4; ++k) {
    aborters.emplace_back([&] {
      for (auto& t : tasks) t.abort();
    });
  }
  for (int k = 0; k < 20; ++k) clock.advance(10);  // keep them moving while the aborts land
  for (auto& a : aborters) a.join();
  for (auto& t : tasks) {
    ASSERT_TRUE(t.wait_finished(5s));
    EXPECT_EQ(t.end(), TaskEnd::aborted);
  }
  EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
}  // namespace tavrel::async
