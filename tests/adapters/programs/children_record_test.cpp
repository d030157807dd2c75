#include "adapters/programs/children_record.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/process_watch.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace tavrel::adapters::children_record {
namespace {

using tavrel::testing::process_alive;

// A `sleep` in a process group of its own, as the engine's programs run.
pid_t start_sleeper() {
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(&attr, 0);
  char arg0[] = "sleep";
  char arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = -1;
  ::posix_spawnp(&pid, "sleep", nullptr, &attr, argv, environ);
  ::posix_spawnattr_destroy(&attr);
  return pid;
}

TEST(ChildrenRecord, ReadsItsLinesAndSkipsTheRest) {
  const auto entries = parse("12 345\nnot a line\n0 5\n7 x\n-3 4\n99 100");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].pid, 12);
  EXPECT_EQ(entries[0].started, 345u);
  EXPECT_EQ(entries[1].pid, 99);
  EXPECT_EQ(entries[1].started, 100u);
}

TEST(ChildrenRecord, TheNextStartEndsSurvivorsOnlyWhenPidAndStartTimeMatch) {
  tavrel::testing::TempDir dir;
  const auto file = dir / std::string(kFile);
  const pid_t survivor = start_sleeper();
  const pid_t stranger = start_sleeper();  // its pid recorded with another start time: a reused pid
  ASSERT_GT(survivor, 0);
  ASSERT_GT(stranger, 0);
  ASSERT_TRUE(start_time(survivor));

  {
    Record record(file);
    record.add(survivor);
  }
  std::string text = tavrel::testing::read_file(file);
  text += std::to_string(stranger) + " " + std::to_string(*start_time(stranger) + 1) + "\n";
  tavrel::testing::write_file(file, text);

  EXPECT_EQ(end_survivors(file), 1u);
  EXPECT_FALSE(process_alive(survivor));
  EXPECT_TRUE(process_alive(stranger));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(end_survivors(file), 0u);  // nothing recorded any more

  ::kill(stranger, SIGKILL);
  for (pid_t pid : {survivor, stranger}) ::waitpid(pid, nullptr, 0);
  EXPECT_FALSE(start_time(survivor));  // gone
}

}  // namespace
}  // namespace tavrel::adapters::children_record
