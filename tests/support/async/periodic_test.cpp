#include "support/async/periodic.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "support/async/runtime.hpp"
#include "support/async/task.hpp"

namespace tavrel::async {
namespace {

using namespace std::chrono_literals;

struct Watched {
  explicit Watched(std::atomic<bool>& gone) : gone(gone) {}
  ~Watched() { gone = true; }
  void step() { ++steps; }
  std::atomic<int> steps{0};
  std::atomic<bool>& gone;
};

template <class F>
bool eventually(F cond) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The loop steps at once and then every period; it holds the object only while a step runs, so the object goes
// as soon as its last owner lets go (not at the loop's next wake), and the loop ends at its next wake after that.
TEST(EveryWhileAlive, StepsWhileTheObjectLivesAndNeverKeepsItAlive) {
  struct Case {
    const char* name;
    std::chrono::milliseconds every;
    int steps_before_drop;
    bool ends_by_itself;  // the next wake comes within the test
  };
  const Case cases[] = {
      {"a short period", 1ms, 3, true},
      {"a period longer than the test", std::chrono::hours(1), 1, false},
  };
  Runtime rt(1);
  rt.start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> gone{false};
    auto owner = std::make_shared<Watched>(gone);
    Task task = Task::spawn(rt.executor(), every_while_alive(std::weak_ptr<Watched>(owner), c.every, &Watched::step));
    ASSERT_TRUE(eventually([&] { return owner->steps.load() >= c.steps_before_drop; }));
    owner.reset();
    EXPECT_TRUE(eventually([&] { return gone.load(); })) << "the loop kept the object alive";
    if (c.ends_by_itself) {
      EXPECT_TRUE(task.wait_finished(20s));
      EXPECT_EQ(task.end(), TaskEnd::completed);
    } else {
      EXPECT_FALSE(task.finished());
      task.abort();
      EXPECT_TRUE(task.wait_finished(20s));
    }
  }
  rt.stop();
  rt.join();
}

}  // namespace
}  // namespace tavrel::async
