#include "support/async/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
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
#include <boost/asio/strand.hpp>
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

// Alone on an executor means inside its strand, or on a loop that one thread runs (marked so) from that thread; a
// loop not marked may have other threads, and the outside of a strand is never alone on it.
TEST(RunsAloneHere, OnlyInsideAStrandOrOnAMarkedLoopsOwnThread) {
  boost::asio::io_context marked(1);
  mark_one_thread(marked);
  boost::asio::io_context plain(1);
  boost::asio::any_io_executor strand = boost::asio::make_strand(plain.get_executor());
  const boost::asio::any_io_executor marked_loop = marked.get_executor();
  const boost::asio::any_io_executor plain_loop = plain.get_executor();
  struct Case {
    std::string where;
    boost::asio::io_context& runs;
    boost::asio::any_io_executor on;     // where the check runs
    boost::asio::any_io_executor asked;  // the executor asked about
    bool alone;
  };
  const Case cases[] = {
      {"marked loop, from it", marked, marked_loop, marked_loop, true},
      {"marked loop, from elsewhere", plain, plain_loop, marked_loop, false},
      {"plain loop, from it", plain, plain_loop, plain_loop, false},
      {"strand, from it", plain, strand, strand, true},
      {"strand, from its loop outside it", plain, plain_loop, strand, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    std::optional<bool> alone;
    boost::asio::post(c.on, [&] { alone = runs_alone_here(c.asked); });
    c.runs.restart();
    c.runs.run();
    EXPECT_EQ(alone, c.alone);
  }
  EXPECT_FALSE(runs_alone_here(marked_loop));  // from no loop at all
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


// ---- groups ----

asio::awaitable<void> sleep_an_hour() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(TaskGroup, AnOwnGroupAbortsAndAwaitsItsMembersOnly) {
  Runtime rt(3);
  rt.start();
  TaskGroup group;
  std::vector<Task> members;
  for (int i = 0; i < 3; ++i) members.push_back(group.spawn(rt.executor(), sleep_an_hour, "member"));
  Task outsider = Task::spawn(rt.executor(), sleep_an_hour, "outsider");
  EXPECT_EQ(group.running(), 3u);

  group.abort_all();
  std::atomic<bool> joined{false};
  Task joiner = Task::spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    co_await group.join_all();
    joined = true;
  });
  ASSERT_TRUE(joiner.wait_finished(5s));
  EXPECT_TRUE(joined);
  for (auto& m : members) EXPECT_EQ(m.end(), TaskEnd::aborted);
  EXPECT_EQ(group.running(), 0u);
  EXPECT_FALSE(outsider.finished());
  outsider.abort();
  ASSERT_TRUE(outsider.wait_finished(5s));
}

// What shutdown relies on: every task of the loop, whoever spawned it and whatever it waits on, ends once the
// loop's group is stopped, and one spawned while the stop runs (a task's cleanup starting another) starts
// aborted. The loop can then go without a frame left to destroy.
TEST(TaskGroup, StoppingTheLoopsGroupEndsEveryTaskOnIt) {
  auto rt = std::make_unique<Runtime>(4);
  rt->start();
  ManualClock clock;
  std::atomic<int> cleanups{0};
  std::vector<Task> tasks;
  for (int i = 0; i < 20; ++i) {
    tasks.push_back(Task::spawn(rt->executor(), [&]() -> asio::awaitable<void> {
      try {
        co_await clock.sleep_ms(60'000);
      } catch (...) {
        // Cleanup that starts more work, like a turn that resumes its queue when it ends.
        ++cleanups;
        Task::spawn(rt->executor(), sleep_an_hour, "started while stopping");
        throw;
      }
    }, "sleeper"));
    tasks.push_back(Task::spawn(rt->executor(), sleep_an_hour, "timer"));
  }
  ASSERT_TRUE(clock.wait_for_sleepers(20));

  // The stop runs as the root of the hub does, from outside any task.
  std::optional<bool> stopped;
  {
    auto ex = rt->executor();
    std::promise<bool> result;
    asio::co_spawn(asio::make_strand(ex), loop_tasks(ex).stop(5s),
                   [&](std::exception_ptr, bool all) { result.set_value(all); });
    auto f = result.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    stopped = f.get();
  }
  EXPECT_EQ(stopped, true);
  EXPECT_EQ(cleanups.load(), 20);
  for (auto& t : tasks) EXPECT_EQ(t.end(), TaskEnd::aborted);
  EXPECT_EQ(loop_tasks(rt->executor()).running(), 0u);
  EXPECT_EQ(clock.sleepers(), 0u);
  rt.reset();
}

TEST(TaskGroup, StopNamesAMemberThatDoesNotHeedItsAbort) {
  Runtime rt(2);
  rt.start();
  TaskGroup group;
  std::atomic<bool> ignoring{false};
  Task stubborn = group.spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    try {
      co_await sleep_an_hour();
    } catch (const boost::system::system_error&) {
    }
    // Carries on as if nothing happened; only a second abort reaches it.
    co_await asio::this_coro::reset_cancellation_state();
    ignoring = true;
    co_await sleep_an_hour();
  }, "stubborn");
  group.spawn(rt.executor(), sleep_an_hour, "obedient");

  std::promise<bool> result;
  asio::co_spawn(asio::make_strand(rt.executor()), group.stop(100ms),
                 [&](std::exception_ptr, bool all) { result.set_value(all); });
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(f.get());
  // Both heard the abort; on a loaded machine they may not have acted on it within the stop's 100 ms.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((!ignoring || group.running() != 1) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ignoring);
  EXPECT_EQ(group.running_names(), std::vector<std::string>{"stubborn"});

  stubborn.abort();
  ASSERT_TRUE(stubborn.wait_finished(5s));
  EXPECT_EQ(group.running(), 0u);
}


// A group aborted over and over while other threads spawn into it: an abort that lands as a task is being started
// (before its body has begun) must neither be lost nor throw, out of the spawn or out of a loop. Each task ends
// aborted, and nothing reaches the log.
TEST(TaskGroup, AbortsRacingSpawnsEndEveryTaskAndThrowNothing) {
  log::init(*log::Filter::parse("info"), false);
  {
    std::lock_guard lock(log_mu);
    log_lines.clear();
  }
  log::set_sink(capture);
  {
    Runtime rt(4);
    rt.start();
    TaskGroup group;
    constexpr int kSpawners = 3;
    constexpr int kEach = 1500;
    std::vector<std::vector<Task>> spawned(kSpawners);
    std::atomic<int> thrown{0};
    std::atomic<int> spawning{kSpawners};
    std::vector<std::thread> threads;
    for (int k = 0; k < kSpawners; ++k) {
      threads.emplace_back([&, k] {
        for (int i = 0; i < kEach; ++i) {
          try {
            spawned[k].push_back(group.spawn(rt.executor(), sleep_an_hour, "sleeper"));
          } catch (...) {
            ++thrown;
          }
        }
        --spawning;
      });
    }
    threads.emplace_back([&] {
      while (spawning.load() > 0) group.abort_all();
    });
    for (auto& t : threads) t.join();
    group.abort_all();  // those started after the last sweep
    EXPECT_EQ(thrown.load(), 0);
    for (const auto& each : spawned) {
      for (const auto& t : each) {
        ASSERT_TRUE(t.wait_finished(5s));
        EXPECT_EQ(t.end(), TaskEnd::aborted);
      }
    }
  }
  log::set_sink(nullptr);
  std::lock_guard lock(log_mu);
  EXPECT_TRUE(log_lines.empty()) << log_lines.front();
}

// Services built by a coroutine that runs on a strand must not put all their tasks on that one strand.
TEST(TaskGroup, TheLoopUnderAStrandIsTheLoopItself) {
  asio::io_context io;
  const asio::any_io_executor loop = io.get_executor();
  const asio::any_io_executor strand = asio::make_strand(io.get_executor());
  const asio::any_io_executor strand_of_strand = asio::make_strand(strand);
  EXPECT_EQ(loop_executor(loop), loop);
  EXPECT_EQ(loop_executor(strand), loop);
  EXPECT_EQ(loop_executor(strand_of_strand), loop);
}

}  // namespace
}  // namespace tavrel::async
