// The hub's stop signals, each case in a process of its own (a death test, re-run from the start so that the
// signals are taken before any other thread exists, as in the hub).
#include "bootstrap/stop_signals.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "support/core/log.hpp"

namespace tavrel::bootstrap {
namespace {

using namespace std::chrono_literals;

constexpr const char* kForcedLine = "종료 중에 다시 신호를 받았다 — 기다리지 않고 바로 내려간다";

std::atomic<int> handed{0};

// In the test's own process: the stop signals taken, the log on standard error (which the death test reads), and
// a start that hears the first signal and goes on as if it had not (a start that ignores it).
void take_and_ignore_the_first(std::optional<stop_signals::Watch>& watch) {
  ::dup2(2, 1);
  log::init_from_env();
  watch.emplace();
  stop_signals::on_first([](int sig) { handed = sig; });
}

void wait_until_handed() {
  for (int i = 0; i < 20'000 && handed.load() == 0; ++i) std::this_thread::sleep_for(1ms);
}

class StopSignals : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(StopSignals, TheFirstSignalIsHandedToTheStartAndASecondIsTheForcedStopAtAnyMoment) {
  struct Case {
    int first;
    int second;
    int status;
  };
  for (const Case c : {Case{SIGINT, SIGINT, 130}, Case{SIGTERM, SIGTERM, 143}, Case{SIGINT, SIGTERM, 143}}) {
    SCOPED_TRACE(::testing::Message() << strsignal(c.first) << " then " << strsignal(c.second));
    // The first alone does not end the process: it is the start's to act on.
    EXPECT_EXIT(
        {
          std::optional<stop_signals::Watch> watch;
          take_and_ignore_the_first(watch);
          ::kill(::getpid(), c.first);
          wait_until_handed();
          std::_Exit(handed.load() == c.first ? 3 : 4);
        },
        ::testing::ExitedWithCode(3), "");
    // A second one, while the start still ignores the first, ends it at once with the line and the status a kill by
    // that signal gives.
    EXPECT_EXIT(
        {
          std::optional<stop_signals::Watch> watch;
          take_and_ignore_the_first(watch);
          ::kill(::getpid(), c.first);
          wait_until_handed();
          ::kill(::getpid(), c.second);
          for (;;) ::pause();
        },
        ::testing::ExitedWithCode(c.status), kForcedLine);
  }
}

TEST_F(StopSignals, ASignalBeforeAnyoneWaitsIsHandedToWhoeverWaitsLater) {
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        stop_signals::Watch watch;
        ::kill(::getpid(), SIGTERM);
        while (stop_signals::first() == 0) std::this_thread::sleep_for(1ms);
        stop_signals::on_first([](int sig) { handed = sig; });
        std::_Exit(handed.load() == SIGTERM ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "");
}

// The watch's end stops its thread and waits for it (the process has its one thread again), and a stop signal after
// it ends the process at once, without a word, as a kill by that signal does; a signal heard before the end was
// the watch's.
TEST_F(StopSignals, TheWatchsEndStopsItsThreadAndLeavesALaterSignalToEndTheProcess) {
  const auto threads = [] {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.exists() ? 1 : 0;
    return n;
  };
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        const int before = threads();
        {
          stop_signals::Watch watch;
          ::kill(::getpid(), SIGTERM);
          while (stop_signals::first() == 0) std::this_thread::sleep_for(1ms);
          if (threads() != before + 1) std::_Exit(4);
        }
        if (threads() != before) std::_Exit(5);
        ::kill(::getpid(), SIGINT);
        for (;;) ::pause();
      },
      ::testing::KilledBySignal(SIGINT), "^$");
}

}  // namespace
}  // namespace tavrel::bootstrap
