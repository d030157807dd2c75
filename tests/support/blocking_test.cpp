#include "support/async/blocking.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tavrel::async
