#include "support/async/allocator.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "support/process_watch.hpp"

namespace tavrel::async {
namespace {

using namespace std::chrono_literals;

// Stands in for the allocator's trim: notes where it ran and waits until let go.
struct TrimWatch {
  static inline std::atomic<int> runs{0};
  static inline std::atomic<bool> running{false};
  static inline std::atomic<bool> let_go{false};
  static inline std::mutex mutex;
  static inline std::thread::id ran_on;
  static void trim() {
    {
      std::lock_guard lock(mutex);
      ran_on = std::this_thread::get_id();
    }
    running = true;
    ++runs;
    while (!let_go) std::this_thread::sleep_for(1ms);
    running = false;
  }
};

// Giving freed memory back never trims on the caller's thread: the trim runs on the blocking pool, and calls made
// while one runs there start none of their own.
TEST(FreedMemory, TheTrimRunsOnTheBlockingPoolOneAtATime) {
  // A trim of an earlier test may still be running on the pool and turn these calls away: call until ours runs.
  ASSERT_TRUE(testing::eventually([] {
    for (int i = 0; i < 3; ++i) give_back_freed_memory(&TrimWatch::trim);
    return TrimWatch::running.load();
  }));
  give_back_freed_memory(&TrimWatch::trim);
  EXPECT_EQ(TrimWatch::runs, 1);
  {
    std::lock_guard lock(TrimWatch::mutex);
    EXPECT_NE(TrimWatch::ran_on, std::this_thread::get_id());
  }
  TrimWatch::let_go = true;
  ASSERT_TRUE(testing::eventually([] { return !TrimWatch::running.load(); }));
  // Once it has ended the next call trims again. Each try calls once more, and a trim it starts may end before the
  // count is read: the count passes 1, never to a fixed number.
  EXPECT_TRUE(testing::eventually([] {
    give_back_freed_memory(&TrimWatch::trim);
    return TrimWatch::runs >= 2;
  }));
}

}  // namespace
}  // namespace tavrel::async
