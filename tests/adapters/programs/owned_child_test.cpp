#include "adapters/programs/owned_child.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process_watch.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::adapters {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::eventually;
using tavrel::testing::process_alive;
using tavrel::testing::read_file;
using tavrel::testing::run_coro;

ChildSpec command(fs::path program, std::vector<std::string> args) {
  ChildSpec s;
  s.program = std::move(program);
  s.args = std::move(args);
  return s;
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

class OwnedChildTest : public ::testing::Test {
 protected:
  tavrel::testing::TempDir temp_;
  const fs::path dir_ = temp_.path();
};

TEST_F(OwnedChildTest, RunsWithAddedVariableAndOutputOnTheGivenFile) {
  const fs::path out = dir_ / "out.log";
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::setenv("TAVREL_CHILD_TEST_KEEP", "kept", 1);
  auto child = OwnedChild::spawn(
      {"/bin/sh",
       {"-c", "echo \"$EXTRA $TAVREL_CHILD_TEST_KEEP\"; echo err >&2; read line && echo got-input; exit 7"},
       {{"EXTRA", "added"}},
       fd,
       fd});
  ::close(fd);
  ASSERT_TRUE(child) << child.error().text;
  const auto exit = run_coro(child->wait());
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 7);
  EXPECT_FALSE(exit->signal);
  // standard input is the null device: `read` finds its end at once
  EXPECT_EQ(read_file(out), "added kept\nerr\n");
  EXPECT_EQ(child->try_wait()->code, 7);  // stays known after the reap
  EXPECT_FALSE(child->terminate());
}

TEST_F(OwnedChildTest, TerminateKillsTheWholeGroup) {
  const fs::path pid_file = dir_ / "grandchild";
  auto child = OwnedChild::spawn(command("/bin/sh", {"-c", "sleep 1000 & echo $! > " + pid_file.string() + "; wait"}));
  ASSERT_TRUE(child);
  ASSERT_TRUE(eventually([&] { return !read_file(pid_file).empty(); }));
  const pid_t grandchild = std::stoi(read_file(pid_file));
  EXPECT_FALSE(child->try_wait());
  EXPECT_TRUE(child->terminate());
  const auto exit = run_coro(child->wait());
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); }));
}

TEST_F(OwnedChildTest, DroppingTheHandleKillsAndReapsTheProgram) {
  pid_t pid = 0;
  {
    auto child = OwnedChild::spawn(command("/bin/sleep", {"1000"}));
    ASSERT_TRUE(child);
    pid = child->pid();
    EXPECT_TRUE(process_exists(pid));
  }
  EXPECT_FALSE(process_exists(pid));  // killed and reaped: not even a zombie is left
}

TEST_F(OwnedChildTest, MoveAssignmentDropsTheProgramItReplaces) {
  auto first = OwnedChild::spawn(command("/bin/sleep", {"1000"}));
  auto second = OwnedChild::spawn(command("/bin/sleep", {"1000"}));
  ASSERT_TRUE(first && second);
  const pid_t replaced = first->pid();
  *first = std::move(*second);
  EXPECT_FALSE(process_exists(replaced));
  EXPECT_TRUE(first->terminate());
}

TEST_F(OwnedChildTest, StartFailuresCarryTheSystemText) {
  auto missing = OwnedChild::spawn(command(dir_ / "nothing-here", {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory");

  const fs::path not_executable = dir_ / "plain";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  auto refused = OwnedChild::spawn(command(not_executable, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Permission denied");
}

}  // namespace
}  // namespace tavrel::adapters
