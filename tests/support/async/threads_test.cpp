#include "support/async/threads.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace tavrel::test {
namespace {

using namespace std::chrono_literals;

// Waits (up to a generous bound, for a loaded machine) until the only thread still running is the one named, and
// gives what wait_all named last: a thread that ends at once may not even have started within a short wait.
std::vector<std::string> until_only(async::OwnedThreads& threads, const std::string& name) {
  std::vector<std::string> running;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    running = threads.wait_all(10ms);
  } while (running != std::vector<std::string>{name} && std::chrono::steady_clock::now() < deadline);
  return running;
}

TEST(OwnedThreads, EndedThreadsAreJoinedAndARunningOneIsNamedUntilItEnds) {
  async::OwnedThreads threads;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> ran{0};
  threads.spawn("quick", [&] { ++ran; });
  threads.spawn("held", [&, gate] {
    gate.wait();
    ++ran;
  });
  EXPECT_EQ(until_only(threads, "held"), (std::vector<std::string>{"held"}));
  EXPECT_EQ(threads.size(), 1u);  // the quick one is joined
  release.set_value();
  EXPECT_TRUE(threads.wait_all(5s).empty());
  EXPECT_EQ(threads.size(), 0u);
  EXPECT_EQ(ran.load(), 2);
}

TEST(OwnedThreads, TheOwnerDroppedOnItsOwnThreadLetsThatThreadFinish) {
  // A thread whose body drops the last owner (a service released by its exit waiter) must neither wait for
  // itself nor touch freed memory when it marks itself done.
  auto owner = std::make_shared<async::OwnedThreads>();
  std::promise<void> done;
  auto finished = done.get_future();
  std::promise<void> go;
  auto start = go.get_future().share();
  owner->spawn("last", [&owner, start, &done] {
    start.wait();
    owner.reset();
    done.set_value();
  });
  go.set_value();
  ASSERT_EQ(finished.wait_for(5s), std::future_status::ready);
  std::this_thread::sleep_for(20ms);  // the thread's own tail runs after the owner is gone
}

TEST(OwnedThreads, AThreadThatDoesNotEndIsNamedAndLetGoSoTheOwnerCanGo) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> ended{false};
  {
    async::OwnedThreads threads;
    threads.spawn("quick", [] {});
    threads.spawn("stuck", [gate, &ended] {
      gate.wait();
      ended = true;
    });
    EXPECT_EQ(until_only(threads, "stuck"), (std::vector<std::string>{"stuck"}));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(threads.let_go_after(50ms), (std::vector<std::string>{"stuck"}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(threads.size(), 0u);
  }  // the owner goes without waiting for it
  EXPECT_FALSE(ended);
  release.set_value();  // the thread it let go still ends and marks itself done safely
  for (int i = 0; i < 500 && !ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended);
  std::this_thread::sleep_for(20ms);
}

}  // namespace
}  // namespace tavrel::test
