#include "bootstrap/leave_early.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

namespace tavrel::bootstrap {
namespace {

// In the test's own process: the log and standard output on standard error, which the death test reads; standard
// output fully buffered, so that what is written there is only seen once it is flushed.
void log_to_stderr() {
  ::dup2(2, 1);
  static char buffer[4096];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  log::init_from_env();
}

// An early exit leaves with its status, after its line and with what standard output held written out; one whose
// cause was said before writes no line of its own.
TEST(LeaveEarly, LeavesWithItsStatusItsLineAndTheBufferedOutput) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        log_to_stderr();
        std::fputs("held in the buffer", stdout);
        leave_early(7, "일찍 내려간다", {{"why", "a test"}});
      },
      ::testing::ExitedWithCode(7), "held in the buffer(.|\n)*일찍 내려간다.*why=\"a test\"");
  EXPECT_EXIT(
      {
        log_to_stderr();
        std::fputs("only this", stdout);
        leave_early(3, {});
      },
      ::testing::ExitedWithCode(3), "only this$");
}

}  // namespace
}  // namespace tavrel::bootstrap
