#include "support/async/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/core/log.hpp"

namespace tavrel::async {
namespace {

namespace asio = boost::asio;

std::mutex log_mu;
std::vector<std::string>* log_lines = nullptr;
void capture(std::string_view line) {
  std::lock_guard lock(log_mu);
  if (log_lines) log_lines->emplace_back(line);
}

TEST(Runtime, RunsHandlersOnEveryLoopThreadAtOnce) {
  Runtime rt(4);
  ASSERT_EQ(rt.threads(), 4u);
  // Each handler waits until all four run at the same time: only four loop threads can get there.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::set<std::thread::id> ids;
  bool all_met = true;
  for (int i = 0; i < 4; ++i) {
    asio::post(rt.executor(), [&] {
      std::unique_lock lock(mu);
      ++arrived;
      ids.insert(std::this_thread::get_id());
      cv.notify_all();
      if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived == 4; })) all_met = false;
      if (ids.size() == 4) rt.stop();
    });
  }
  rt.run();  // the calling thread is one of the four
  EXPECT_TRUE(all_met);
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_TRUE(ids.contains(std::this_thread::get_id()));
}

TEST(Runtime, DefaultsToOneThreadPerCore) {
  Runtime rt;
  EXPECT_EQ(rt.threads(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(Runtime, HandlerExceptionIsLoggedAndTheLoopGoesOn) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(log_mu);
    log_lines = &lines;
  }
  log::init(*log::Filter::parse("info"), false);
  log::set_sink(capture);

  Runtime rt(1);
  bool later_ran = false;
  asio::post(rt.executor(), [] { throw std::runtime_error("boom"); });
  asio::post(rt.executor(), [&] {
    later_ran = true;
    rt.stop();
  });
  rt.run();

  log::set_sink(nullptr);
  {
    std::lock_guard lock(log_mu);
    log_lines = nullptr;
  }
  EXPECT_TRUE(later_ran);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("tavrel_server::support::async::runtime"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("boom"), std::string::npos) << lines[0];
}

TEST(Runtime, StartRunsInTheBackgroundUntilStoppedFromAnotherThread) {
  Runtime rt(2);
  rt.start();
  std::promise<std::thread::id> where;
  asio::post(rt.executor(), [&] { where.set_value(std::this_thread::get_id()); });
  auto f = where.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
  // Idle with work kept: still running until told.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(rt.stopped());
  std::thread([&] { rt.stop(); }).join();
  rt.join();
  EXPECT_TRUE(rt.stopped());
}

TEST(Runtime, EachSideLoopRunsOnAThreadOfItsOwnUntilTheStop) {
  Runtime rt(2, 3);
  const auto loops = rt.side_loops();
  ASSERT_EQ(loops.size(), 3u);
  // Each side loop runs its handlers on one thread, the same every time, and no two loops share one, nor does a
  // side loop share the main loop's threads.
  std::mutex mu;
  std::vector<std::set<std::thread::id>> seen(loops.size());
  std::set<std::thread::id> main_threads;
  std::atomic<int> left{static_cast<int>(loops.size() * 20 + 20)};
  auto done = [&] {
    if (--left == 0) rt.stop();
  };
  for (int round = 0; round < 20; ++round) {
    for (std::size_t i = 0; i < loops.size(); ++i) {
      asio::post(loops[i], [&, i] {
        {
          std::lock_guard lock(mu);
          seen[i].insert(std::this_thread::get_id());
        }
        done();
      });
    }
    asio::post(rt.executor(), [&] {
      {
        std::lock_guard lock(mu);
        main_threads.insert(std::this_thread::get_id());
      }
      done();
    });
  }
  rt.run();  // returns once stop() has ended the main loop and every side loop
  std::set<std::thread::id> all = main_threads;
  for (const auto& ids : seen) {
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_TRUE(all.insert(*ids.begin()).second) << "a side loop shares a thread";
  }
  EXPECT_EQ(Runtime(1).side_loops().size(), 0u);
}

TEST(Runtime, EachThreadKnowsTheLoopItRuns) {
  // A loop thread names its own loop (shared or side), block_on names the loop it runs while it runs it, and any
  // other thread names none; a mark ends with its scope and restores the one it found.
  Runtime rt(2, 2);
  const auto loops = rt.side_loops();
  std::vector<asio::any_io_executor> targets{rt.executor(), loops[0], loops[1]};
  std::vector<std::promise<bool>> seen(targets.size());
  std::vector<std::future<bool>> results;
  for (auto& p : seen) results.push_back(p.get_future());
  rt.start();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    asio::post(targets[i], [&, i] {
      const auto mine = this_thread_loop();
      seen[i].set_value(mine.has_value() && *mine == targets[i]);
    });
  }
  for (auto& r : results) EXPECT_TRUE(r.get());
  rt.stop();
  rt.join();

  EXPECT_FALSE(this_thread_loop().has_value());
  asio::io_context io;
  const bool inside = block_on(io, [&]() -> asio::awaitable<bool> {
    const auto mine = this_thread_loop();
    co_return mine.has_value() && *mine == asio::any_io_executor(io.get_executor());
  }());
  EXPECT_TRUE(inside);
  EXPECT_FALSE(this_thread_loop().has_value());
  {
    asio::io_context other;
    LoopThreadMark outer(io.get_executor());
    {
      LoopThreadMark inner(other.get_executor());
      EXPECT_TRUE(*this_thread_loop() == asio::any_io_executor(other.get_executor()));
    }
    EXPECT_TRUE(*this_thread_loop() == asio::any_io_executor(io.get_executor()));
  }
  EXPECT_FALSE(this_thread_loop().has_value());
}

TEST(Runtime, BlockOnGivesTheValueOrTheException) {
  asio::io_context io;
  int v = block_on(io, []() -> asio::awaitable<int> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
    co_return 7;
  }());
  EXPECT_EQ(v, 7);
  EXPECT_THROW(block_on(io, []() -> asio::awaitable<void> {
                 throw std::logic_error("bad");
                 co_return;
               }()),
               std::logic_error);
}

}  // namespace
}  // namespace tavrel::async
