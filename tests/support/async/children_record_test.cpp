#include "support/async/process/children_record.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/async/process/process.hpp"
#include "support/core/proc_table.hpp"
#include "support/process_watch.hpp"
#include "support/async/runtime.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace tavrel::async::children_record {
namespace {

using tavrel::testing::process_alive;

// A program in a process group of its own, as the hub's programs run: `sleep 30`, or a shell running `script`.
pid_t start_in_group(const char* script = nullptr) {
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(&attr, 0);
  char sleep0[] = "sleep";
  char sleep1[] = "30";
  char sh0[] = "sh";
  char sh1[] = "-c";
  std::string body = script ? script : "";
  char* sleep_argv[] = {sleep0, sleep1, nullptr};
  char* sh_argv[] = {sh0, sh1, body.data(), nullptr};
  pid_t pid = -1;
  ::posix_spawnp(&pid, script ? "sh" : "sleep", nullptr, &attr, script ? sh_argv : sleep_argv, environ);
  ::posix_spawnattr_destroy(&attr);
  return pid;
}

pid_t start_sleeper() { return start_in_group(); }

// The processes of group `pgrp` that still run.
std::vector<pid_t> group_members(pid_t pgrp) {
  std::vector<pid_t> out;
  for (const auto& p : proc::all_processes()) {
    if (p.pgrp == pgrp && !p.gone()) out.push_back(p.pid);
  }
  return out;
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

TEST(ChildrenRecord, TheNextStartEndsWhatIsLeftOfAGroupWhoseProgramDied) {
  // A program that started a child of its own in its group and then died with the hub (the kernel ends only the
  // program): its child runs on, reparented, and the next start ends it. A record of another boot names nothing.
  for (const bool same_boot : {true, false}) {
    tavrel::testing::TempDir dir;
    const auto file = dir / std::string(kFile);
    const pid_t program = start_in_group("sleep 30 & wait");
    ASSERT_GT(program, 0);
    {
      Record record(file);
      record.add(program);
    }
    std::string text = tavrel::testing::read_file(file);
    ASSERT_TRUE(text.starts_with("boot ")) << text;
    if (!same_boot) text = "boot another-boot\n" + text.substr(text.find('\n') + 1);
    tavrel::testing::write_file(file, text);
    ASSERT_TRUE(tavrel::testing::eventually([&] { return group_members(program).size() == 2; }));
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    const std::vector<pid_t> left = group_members(program);
    ASSERT_EQ(left.size(), 1u);

    EXPECT_EQ(end_survivors(file), same_boot ? 1u : 0u);
    EXPECT_EQ(process_alive(left[0]), !same_boot);
    EXPECT_FALSE(std::filesystem::exists(file));
    ::kill(left[0], SIGKILL);
    ASSERT_TRUE(tavrel::testing::eventually([&] { return !process_alive(left[0]); }));
  }
}

TEST(ChildrenRecord, EveryProgramOfTheRunnerIsRecordedWhileItRuns) {
  tavrel::testing::TempDir dir;
  const auto file = dir / std::string(kFile);
  record_in(file);
  boost::asio::io_context io;
  auto started = async::Child::start(io.get_executor(), async::Command{"sleep", {"30"}, {}, {}});
  ASSERT_TRUE(started) << started.error().text;
  auto child = std::make_unique<async::Child>(std::move(*started));
  const pid_t pid = child->pid();
  const auto listed = [&] {
    for (const auto& e : parse(tavrel::testing::read_file(file))) {
      if (e.pid == pid) return true;
    }
    return false;
  };
  EXPECT_TRUE(listed());
  child->kill();
  (void)async::block_on(io, child->wait());
  child.reset();  // the handle of an ended program lets its zombie go
  EXPECT_FALSE(listed());  // reaped: out of the record
  record_in(std::nullopt);
}

}  // namespace
}  // namespace tavrel::async::children_record
