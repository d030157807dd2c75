#include "support/async/blocking.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include <boost/asio.hpp>

namespace tavrel::async {
namespace {

TEST(Blocking, RunsOffTheLoopAndResumesOnIt) {
  boost::asio::io_context io;
  std::thread::id loop_thread = std::this_thread::get_id();
  std::thread::id job_thread;
  std::thread::id resumed_thread;
  int result = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        result = co_await on_blocking_pool([&] {
          job_thread = std::this_thread::get_id();
          return 42;
        });
        resumed_thread = std::this_thread::get_id();
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(result, 42);
  EXPECT_NE(job_thread, loop_thread);
  EXPECT_EQ(resumed_thread, loop_thread);
}

// A job that owns heap data (a long string, a unique pointer) reaches the pool intact and is
// destroyed once: this guards the way jobs are handed to the pool against g++ 12's mishandling of
// lambdas created inside a co_await expression.
TEST(Blocking, RunsAJobThatOwnsItsData) {
  boost::asio::io_context io;
  std::string got;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto job = [text = std::string(200, 'x'), owned = std::make_unique<int>(7)] {
          return text + std::to_string(*owned);
        };
        got = co_await on_blocking_pool(std::move(job));
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(got, std::string(200, 'x') + "7");
}

}  // namespace
}  // namespace tavrel::async
