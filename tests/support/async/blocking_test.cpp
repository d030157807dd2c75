#include "support/async/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "support/async/runtime.hpp"
#include "support/async/task.hpp"

namespace tavrel::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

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

// The pool side lets go of its copy of the caller's executor only after it has handed the result back: a runtime torn
// down as soon as its caller resumed waits for that (the copy could be the last share of a strand, and was once
// destroyed after the runtime's loop, a use after free). The runtime's hand-back hook holds that moment open.
TEST(Blocking, ARuntimeOutlivesThePoolsHandBack) {
  std::atomic<bool> runtime_alive{false};
  std::atomic<int> released_after_the_runtime{0};
  std::atomic<int> handed_back{0};
  RuntimeHooks hooks;
  hooks.hand_back = [&] {
    std::this_thread::sleep_for(20ms);
    ++handed_back;
    if (!runtime_alive) ++released_after_the_runtime;
  };
  for (int round = 0; round < 10; ++round) {
    {
      Runtime rt(1, 0, hooks);
      runtime_alive = true;
      rt.start();
      Task task = Task::spawn(rt.executor(), []() -> asio::awaitable<void> {
        auto job = [] { return 1; };
        (void)co_await on_blocking_pool_to_end(std::move(job));
      });
      ASSERT_TRUE(task.wait_finished(20s));
      task = Task{};
      rt.stop();
      rt.join();
    }
    runtime_alive = false;
  }
  EXPECT_EQ(handed_back.load(), 10);
  EXPECT_EQ(released_after_the_runtime.load(), 0);
}

asio::awaitable<void> one_pool_call() {
  auto job = [] { return 1; };
  (void)co_await on_blocking_pool(std::move(job));
}

// The hand-back hook is the runtime's: it runs for the pool calls of its loops (the shared one and each side loop),
// and not for those of a loop it does not own, nor for the calls of a runtime made after it went, even one whose
// loop has the address the hooked runtime's loop had (a step kept by the loop's address would run there).
TEST(Blocking, ARuntimesHandBackHookRunsForItsOwnLoopsOnly) {
  std::atomic<int> handed_back{0};
  RuntimeHooks hooks;
  hooks.hand_back = [&] { ++handed_back; };
  asio::io_context other;
  // One place for both runtimes, so the second one's loop lies where the first one's lay.
  std::optional<Runtime> rt;
  rt.emplace(1, 1, hooks);
  const asio::execution_context* hooked_loop = &rt->context();
  rt->start();
  for (const auto& ex : {rt->executor(), rt->side_loops().at(0)}) {
    Task task = Task::spawn(ex, one_pool_call());
    ASSERT_TRUE(task.wait_finished(20s));
  }
  wait_for_hand_backs();  // the caller may resume before the pool side has run the hook
  EXPECT_EQ(handed_back.load(), 2);
  block_on(other, one_pool_call());
  wait_for_hand_backs();
  EXPECT_EQ(handed_back.load(), 2);
  rt->stop();
  rt->join();
  rt.reset();

  rt.emplace(1);
  ASSERT_EQ(&rt->context(), hooked_loop);
  rt->start();
  Task task = Task::spawn(rt->executor(), one_pool_call());
  ASSERT_TRUE(task.wait_finished(20s));
  wait_for_hand_backs();
  EXPECT_EQ(handed_back.load(), 2) << "a runtime without the hook ran the step of the one before it";
  task = Task{};
  rt->stop();
  rt->join();
}

// A runtime's teardown ends the pool calls of its own loops only: a call of another loop that still runs is not
// waited for (the teardown's hook lets it end, so a teardown that waits for it is told and does not hang).
TEST(Blocking, ARuntimesTeardownWaitsForItsOwnLoopsCallsOnly) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::once_flag released_once;
  auto let_go = [&] { std::call_once(released_once, [&] { release.set_value(); }); };
  std::atomic<std::size_t> waited_for{0};
  RuntimeHooks hooks;
  hooks.pool_calls_wait = [&](std::size_t running) {
    waited_for = running;
    let_go();
  };
  Runtime other(1);
  other.start();
  std::atomic<bool> began{false};
  Task held = Task::spawn(other.executor(), [&began, released]() -> asio::awaitable<void> {
    auto job = [&began, released] {
      began = true;
      released.wait();
      return 1;
    };
    (void)co_await on_blocking_pool(std::move(job));
  });
  for (int i = 0; i < 20'000 && !began; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(began);
  {
    Runtime rt(1, 0, hooks);
    rt.start();
    Task done = Task::spawn(rt.executor(), one_pool_call());
    ASSERT_TRUE(done.wait_finished(20s));
    // The call's own pool side may still hold its place in the loop's list after its caller has resumed: the
    // teardown would then wait for it, a call of this runtime's own loop.
    wait_for_hand_backs();
    done = Task{};
    rt.stop();
    rt.join();
  }
  EXPECT_EQ(waited_for.load(), 0u) << "the teardown waited for a call of a loop it does not own";
  let_go();
  ASSERT_TRUE(held.wait_finished(20s));
  EXPECT_EQ(held.end(), TaskEnd::completed);
  held = Task{};
  other.stop();
  other.join();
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

TEST(Blocking, AJobsExceptionReachesTheCallerAndVoidJobsWork) {
  boost::asio::io_context io;
  std::string caught;
  bool void_ran = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto failing = []() -> int { throw std::runtime_error("disk gone"); };
        try {
          (void)co_await on_blocking_pool(std::move(failing));
        } catch (const std::runtime_error& e) {
          caught = e.what();
        }
        auto plain = [&] { void_ran = true; };
        co_await on_blocking_pool(std::move(plain));
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(caught, "disk gone");
  EXPECT_TRUE(void_ran);
}

// Counts the results that were made and those that were destroyed, wherever that happens.
struct Tally {
  std::atomic<int> made{0};
  std::atomic<int> gone{0};
};
struct Counted {
  explicit Counted(std::shared_ptr<Tally> t) : tally(std::move(t)) { ++tally->made; }
  Counted(Counted&& o) noexcept : tally(o.tally) { ++tally->made; }
  Counted(const Counted&) = delete;
  ~Counted() { ++tally->gone; }
  std::shared_ptr<Tally> tally;
};

// The caller is cancelled while its job still runs: it resumes at once with the cancellation, the job
// runs to its end on the pool, and its result is dropped there without reaching the gone caller.
TEST(Blocking, ACancelledCallerResumesAtOnceAndTheResultIsDropped) {
  Runtime rt(2);
  rt.start();
  auto tally = std::make_shared<Tally>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> job_started{false};
  std::atomic<bool> job_ended{false};
  std::atomic<bool> resumed_normally{false};

  Task task = Task::spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    auto job = [&, released, tally] {
      job_started = true;
      released.wait();
      Counted value(tally);
      job_ended = true;
      return value;
    };
    (void)co_await on_blocking_pool(std::move(job));
    resumed_normally = true;
  });
  while (!job_started) std::this_thread::sleep_for(1ms);
  task.abort();
  ASSERT_TRUE(task.wait_finished(5s)) << "the cancelled caller waited for its job";
  EXPECT_EQ(task.end(), TaskEnd::aborted);
  EXPECT_FALSE(job_ended);

  release.set_value();
  for (int i = 0; i < 2000 && !(job_ended && tally->gone.load() == tally->made.load()); ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(job_ended);
  EXPECT_FALSE(resumed_normally);
  EXPECT_GT(tally->made.load(), 0);
  EXPECT_EQ(tally->made.load(), tally->gone.load());
  rt.stop();
  rt.join();
}

// The pool starts small and grows as the jobs come: jobs that can only end together (each waits until all of them
// run) all end, as they do on a pool that started every thread at once.
TEST(Blocking, ThePoolGrowsWhileItsJobsOutnumberItsThreads) {
  constexpr int kTogether = 8;  // the smallest size the pool grows to
  std::atomic<int> running{0};
  std::atomic<int> met{0};
  std::atomic<int> ended{0};
  for (int i = 0; i < kTogether; ++i) {
    post_blocking([&] {
      ++running;
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (running.load() < kTogether && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
      if (running.load() == kTogether) ++met;
      ++ended;
    });
  }
  for (int i = 0; i < 20'000 && ended.load() < kTogether; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ended.load(), kTogether);
  EXPECT_EQ(met.load(), kTogether);
}

// A caller that goes while its job still waits for a pool thread leaves nothing to run: a stopping hub must not
// wait for a long queue of abandoned jobs. Both forms alike: a job not yet begun is dropped, and its caller does not
// wait for the queue.
TEST(Blocking, AJobWhoseCallerWentBeforeItsTurnDoesNotRun) {
  for (const bool to_end : {false, true}) {
    SCOPED_TRACE(to_end ? "to its end" : "abandonable");
    Runtime rt(2);
    rt.start();
    // Every pool thread busy, and more blockers queued behind them.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    constexpr int kBlockers = 512;
    std::atomic<int> blockers_done{0};
    for (int i = 0; i < kBlockers; ++i) {
      asio::post(blocking_pool(), [released, &blockers_done] {
        released.wait();
        ++blockers_done;
      });
    }
    std::atomic<bool> ran{false};
    std::atomic<bool> waiting{false};
    Task task = Task::spawn(rt.executor(), [&]() -> asio::awaitable<void> {
      auto job = [&ran] { ran = true; };
      waiting = true;
      if (to_end) co_await on_blocking_pool_to_end(std::move(job));
      else co_await on_blocking_pool(std::move(job));
    });
    while (!waiting) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(10ms);
    task.abort();
    ASSERT_TRUE(task.wait_finished(5s));
    EXPECT_EQ(task.end(), TaskEnd::aborted);

    release.set_value();
    // A job posted after the abandoned one runs once the queue before it has drained.
    std::promise<void> after;
    asio::post(blocking_pool(), [&after] { after.set_value(); });
    ASSERT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
    // Jobs queued before it may still be finishing on the other pool threads.
    for (int i = 0; i < 1000 && blockers_done.load() < kBlockers; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(blockers_done.load(), kBlockers);
    EXPECT_FALSE(ran);
    rt.stop();
    rt.join();
  }
}

// A write that must not outlive its caller: the cancelled caller resumes, with the cancellation, only once its
// job has ended, so what the caller holds (a lock's guard in its frame) is let go after the job.
TEST(Blocking, AToEndCallerCancelledWhileItsJobRunsResumesOnlyAfterTheJob) {
  Runtime rt(2);
  rt.start();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> job_started{false};
  std::atomic<bool> job_ended{false};
  std::atomic<bool> resumed_normally{false};
  std::atomic<bool> job_ended_before_caller_left{false};
  struct Guard {
    std::atomic<bool>& ended;
    std::atomic<bool>& seen;
    ~Guard() { seen = ended.load(); }
  };
  Task task = Task::spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    Guard guard{job_ended, job_ended_before_caller_left};
    auto job = [&, released] {
      job_started = true;
      released.wait();
      job_ended = true;
      return 1;
    };
    (void)co_await on_blocking_pool_to_end(std::move(job));
    resumed_normally = true;
  });
  while (!job_started) std::this_thread::sleep_for(1ms);
  task.abort();
  EXPECT_FALSE(task.wait_finished(50ms)) << "the cancelled caller left while its job still ran";
  release.set_value();
  ASSERT_TRUE(task.wait_finished(5s));
  EXPECT_EQ(task.end(), TaskEnd::aborted);
  EXPECT_FALSE(resumed_normally);
  EXPECT_TRUE(job_ended_before_caller_left);
  rt.stop();
  rt.join();
}

// Many callers cancelled at random moments around the end of their short jobs, on a loop of several
// threads. A cancellation that reached a pool thread would touch a frame the caller had already freed;
// the sanitizer build catches that here.
TEST(Blocking, CancellationRacingTheJobsEndIsSafe) {
  Runtime rt(4);
  rt.start();
  constexpr int kRounds = 2000;
  std::mt19937 rng(20);
  std::uniform_int_distribution<int> spin(0, 200);
  std::vector<Task> tasks;
  tasks.reserve(kRounds);
  std::atomic<int> finished_normally{0};
  for (int i = 0; i < kRounds; ++i) {
    const int job_spin = spin(rng);
    tasks.push_back(Task::spawn(rt.executor(), [&, job_spin]() -> asio::awaitable<void> {
      for (int k = 0; k < 3; ++k) {
        auto job = [job_spin] {
          auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(job_spin);
          while (std::chrono::steady_clock::now() < until) {
          }
          return std::string(64, 'r');
        };
        if (k == 1) (void)co_await on_blocking_pool_to_end(std::move(job));
        else (void)co_await on_blocking_pool(std::move(job));
      }
      ++finished_normally;
    }));
    const int wait = spin(rng);
    if (wait % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(wait));
    tasks.back().abort();
  }
  for (auto& t : tasks) ASSERT_TRUE(t.wait_finished(10s));
  int aborted = 0;
  for (auto& t : tasks) aborted += t.end() == TaskEnd::aborted ? 1 : 0;
  EXPECT_EQ(aborted + finished_normally.load(), kRounds);
  EXPECT_GT(aborted, 0);
  rt.stop();
  rt.join();
}

// A runtime torn down while a job of one of its callers is on the pool, the caller not cancelled: the job must never
// hand its result to the destroyed loop. One that runs is waited for (the teardown's hook lets it end only once the
// teardown waits); one whose turn has not come is cut off and never runs. Under AddressSanitizer a hand-back after
// the teardown is a use after free.
std::atomic<std::size_t> teardown_waited_for{0};

TEST(Blocking, ARuntimesTeardownWaitsForARunningJobAndCutsOffOneNotBegun) {
  RuntimeHooks hooks;
  hooks.pool_calls_wait = [](std::size_t running) { teardown_waited_for = running; };
  auto spawn_call = [](Runtime& rt, std::function<void()> job, bool to_end, std::atomic<bool>& resumed,
                       std::atomic<bool>& asked) {
    asio::co_spawn(
        rt.executor(),
        [job = std::move(job), to_end, &resumed, &asked]() -> asio::awaitable<void> {
          auto run = job;
          asked = true;
          if (to_end) co_await on_blocking_pool_to_end(std::move(run));
          else co_await on_blocking_pool(std::move(run));
          resumed = true;
        },
        asio::detached);
  };

  for (const bool to_end : {false, true}) {
    SCOPED_TRACE(to_end ? "to its end" : "abandonable");
    {
      // Running: held until the teardown waits for it.
      teardown_waited_for = 0;
      auto rt = std::make_unique<Runtime>(1, 0, hooks);
      rt->start();
      std::atomic<bool> began{false}, ended{false}, resumed{false}, asked{false};
      auto job = [&] {
        began = true;
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (teardown_waited_for.load() == 0 && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(1ms);
        ended = true;
      };
      spawn_call(*rt, job, to_end, resumed, asked);
      for (int i = 0; i < 20'000 && !began; ++i) std::this_thread::sleep_for(1ms);
      ASSERT_TRUE(began);
      rt.reset();
      EXPECT_EQ(teardown_waited_for.load(), 1u);
      EXPECT_TRUE(ended);
      EXPECT_FALSE(resumed);  // its loop had stopped: the caller went with the loop
    }
    {
      // Not begun: every pool thread busy, and more blockers queued before it.
      teardown_waited_for = 0;
      auto rt = std::make_unique<Runtime>(1, 0, hooks);
      rt->start();
      std::promise<void> release;
      std::shared_future<void> released = release.get_future().share();
      const unsigned blockers = 2 * detail::blocking_pool_size();
      std::atomic<unsigned> blockers_done{0};
      for (unsigned i = 0; i < blockers; ++i) {
        asio::post(blocking_pool(), [released, &blockers_done] {
          released.wait();
          ++blockers_done;
        });
      }
      std::atomic<bool> ran{false}, resumed{false}, asked{false};
      spawn_call(*rt, [&ran] { ran = true; }, to_end, resumed, asked);
      for (int i = 0; i < 20'000 && !asked; ++i) std::this_thread::sleep_for(1ms);
      // The loop's one thread asked for the job in the same step: a step posted behind it comes after the ask.
      std::promise<void> after_ask;
      asio::post(rt->executor(), [&after_ask] { after_ask.set_value(); });
      ASSERT_EQ(after_ask.get_future().wait_for(20s), std::future_status::ready);
      rt.reset();
      EXPECT_EQ(teardown_waited_for.load(), 0u);
      release.set_value();
      std::promise<void> drained;
      asio::post(blocking_pool(), [&drained] { drained.set_value(); });
      ASSERT_EQ(drained.get_future().wait_for(20s), std::future_status::ready);
      for (int i = 0; i < 4000 && blockers_done.load() < blockers; ++i) std::this_thread::sleep_for(5ms);
      EXPECT_EQ(blockers_done.load(), blockers);
      EXPECT_FALSE(ran);
      EXPECT_FALSE(resumed);
    }
  }
}

}  // namespace
}  // namespace tavrel::async

namespace tavrel::async {
namespace {

// Each pool thread that ran a job holds one; its destructor is the thread's exit work, slowed down on the threads the
// pool added, so that one still ending when the join returns is seen.
std::atomic<int> exit_work_done{0};
struct ExitWork {
  bool slow = false;
  ~ExitWork() {
    if (slow) std::this_thread::sleep_for(300ms);
    ++exit_work_done;
  }
};
thread_local ExitWork exit_work;

// In a process of its own (the join ends the pool for good): two jobs take the pool's first two threads and hold
// them, so that the four posted next each make the pool add a thread and run there; then all are let go and the
// pool is joined, after which every thread that ran one has ended, its exit work included. A pool thread still in
// that work as the process leaves runs it after the exit handlers (the TLS library's cleanup among them), and the
// process hangs there.
[[noreturn]] void join_then_count() {
  constexpr int kFirst = 2;
  constexpr int kAdded = 4;
  std::atomic<int> begun{0};
  std::atomic<bool> release{false};
  auto job = [&begun, &release](bool added) {
    return [&begun, &release, added] {
      exit_work.slow = added;
      ++begun;
      for (int i = 0; i < 20'000 && !release.load(); ++i) std::this_thread::sleep_for(1ms);
    };
  };
  auto wait_begun = [&begun](int n) {
    for (int i = 0; i < 20'000 && begun.load() < n; ++i) std::this_thread::sleep_for(1ms);
  };
  for (int i = 0; i < kFirst; ++i) post_blocking(job(false));
  wait_begun(kFirst);
  for (int i = 0; i < kAdded; ++i) post_blocking(job(true));
  wait_begun(kFirst + kAdded);
  release = true;
  join_blocking_pool();
  std::fprintf(stderr, "jobs begun %d, exit work done %d\n", begun.load(), exit_work_done.load());
  std::_Exit(begun.load() == kFirst + kAdded && exit_work_done.load() == kFirst + kAdded ? 0 : 1);
}

TEST(BlockingPoolJoin, EveryThreadHasEndedWithItsExitWork) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(join_then_count(), testing::ExitedWithCode(0), "exit work done");
}

}  // namespace
}  // namespace tavrel::async
