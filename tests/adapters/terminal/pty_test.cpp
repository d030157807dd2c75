// Real pseudo-terminals: size, environment, exit codes and the end of every process of a session; and the
// launcher's choices.
#include "adapters/terminal/pty.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "app/terminal/fake_pty.hpp"
#include "support/env_table.hpp"
#include "support/fork_hold.hpp"
#include "support/temp_dir.hpp"
#include "support/core/proc_table.hpp"

namespace tavrel::adapters::terminal {
namespace {

using app::terminal::LaunchError;
using app::terminal::LaunchPlan;
using app::terminal::TermKind;
using tavrel::testing::env_table;
using tavrel::testing::eventually;

const std::vector<std::pair<std::string, std::string>> kHubEnv = {
    {"PATH", "/usr/bin:/bin"},  {"HOME", "/home/owner"},       {"TAVREL_TOKEN", "secret"},
    {"GITHUB_TOKEN", "t"},      {"LANG", "C.UTF-8"},           {"AWS_REGION", "x"},
    {"LC_ALL", "C"},            {"TERM", "dumb"},
};

LaunchPlan shell_plan(std::string script, std::uint16_t cols = 80, std::uint16_t rows = 24) {
  auto plan = terminal_launch({}, TermKind::shell, std::string("/"), cols, rows, kHubEnv, env_table({}));
  EXPECT_TRUE(plan);
  plan->program = "/bin/sh";
  plan->args = {"-c", std::move(script)};
  return *plan;
}

// Everything the program writes until its terminal closes.
std::string read_all(app::terminal::OutputReader& reader) {
  std::string out;
  char buf[4096];
  while (std::size_t n = reader.read(buf, sizeof buf)) out.append(buf, n);
  return out;
}

// Reads until `needle` has appeared.
std::string read_until(app::terminal::OutputReader& reader, std::string_view needle) {
  std::string out;
  char buf[4096];
  while (out.find(needle) == std::string::npos) {
    std::size_t n = reader.read(buf, sizeof buf);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

TEST(PosixPty, SizeAndResize) {
  PosixPtyPort port;
  auto p = port.spawn(shell_plan("stty size; read line; stty size"));
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_NE(read_until(*p->reader, "24 80").find("24 80"), std::string::npos);
  ASSERT_TRUE(p->resize->resize(100, 30));
  ASSERT_TRUE(p->writer->write_all("\n"));
  EXPECT_NE(read_all(*p->reader).find("30 100"), std::string::npos);
  EXPECT_EQ(p->exit->wait(), 0);
}

TEST(PosixPty, EnvironmentIsTheFilteredPlan) {
  PosixPtyPort port;
  auto p = port.spawn(shell_plan("env"));
  ASSERT_TRUE(p) << p.error().text;
  std::string out = read_all(*p->reader);
  EXPECT_EQ(p->exit->wait(), 0);
  EXPECT_NE(out.find("TERM=xterm-256color"), std::string::npos) << out;
  EXPECT_NE(out.find("PATH=/usr/bin:/bin"), std::string::npos);
  EXPECT_NE(out.find("LC_ALL=C"), std::string::npos);
  for (std::string_view hidden : {"TAVREL", "TOKEN", "AWS_", "TERM=dumb"}) {
    EXPECT_EQ(out.find(hidden), std::string::npos) << hidden << " in\n" << out;
  }
}

TEST(PosixPty, ExitCodes) {
  struct Case {
    std::string script;
    std::int32_t code;
  };
  for (const auto& c : std::vector<Case>{{"exit 7", 7}, {"kill -9 $$", 137}, {"true", 0}}) {
    PosixPtyPort port;
    auto p = port.spawn(shell_plan(c.script));
    ASSERT_TRUE(p) << p.error().text;
    read_all(*p->reader);
    EXPECT_EQ(p->exit->wait(), c.code) << c.script;
  }
}

TEST(PosixPty, ChildStartsClean) {
  // The hub ignores SIGPIPE; the child must not inherit that, nor a blocked signal, nor the hub's descriptors.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t block, old;
  ::sigemptyset(&block);
  ::sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  PosixPtyPort port;
  auto p = port.spawn(shell_plan("grep -E '^(SigBlk|SigIgn)' /proc/self/status; ls /proc/self/fd | wc -l; tty"));
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(p) << p.error().text;
  std::string out = read_all(*p->reader);
  EXPECT_EQ(p->exit->wait(), 0);
  EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
  EXPECT_NE(out.find("SigIgn:\t0000000000000000"), std::string::npos) << out;
  EXPECT_NE(out.find("/dev/pts/"), std::string::npos) << out;
  // stdin, stdout, stderr and the one ls opens to read the folder.
  EXPECT_NE(out.find("\r\n4\r\n"), std::string::npos) << out;
}

TEST(PosixPty, AStopSignalThatReachesTheChildBeforeItsExecRunsNoHandlerOfTheHubs) {
  for (int sig : {SIGINT, SIGTERM}) {
    const testing::HeldSignal held = testing::signal_held_child(sig, [] {
      PosixPtyPort port;
      auto p = port.spawn(shell_plan("true"));
      if (!p) return -1;
      read_all(*p->reader);
      return static_cast<int>(p->exit->wait());
    });
    EXPECT_FALSE(held.relayed) << strsignal(sig);
    EXPECT_EQ(held.status, 0) << strsignal(sig);
  }
}

TEST(PosixPty, FailedStartsComeBackAsText) {
  PosixPtyPort port;
  auto plan = shell_plan("true");
  plan.cwd = "/no/such/folder";
  auto bad_cwd = port.spawn(plan);
  ASSERT_FALSE(bad_cwd);
  EXPECT_EQ(bad_cwd.error().text, "chdir: No such file or directory");
  plan.cwd = "/";
  plan.program = "/no/such/program";
  auto bad_exec = port.spawn(plan);
  ASSERT_FALSE(bad_exec);
  EXPECT_EQ(bad_exec.error().text, "exec: No such file or directory");
}

TEST(TermKiller, EndsBackgroundJobsOfTheSession) {
  PosixPtyPort port;
  auto p = port.spawn(shell_plan("set -m; sleep 1000 & nohup sleep 1001 >/dev/null 2>&1 & echo started; wait"));
  ASSERT_TRUE(p) << p.error().text;
  const std::uint32_t pid = *p->pid;
  read_until(*p->reader, "started");
  ASSERT_TRUE(eventually([&] { return session_members(pid).size() >= 3; }));
  std::set<std::uint32_t> groups;
  for (const auto& m : session_members(pid)) groups.insert(m.pgrp);
  EXPECT_GE(groups.size(), 3u);  // job control: each background job leads a group of its own
  std::thread reaper([&] { p->exit->wait(); });
  make_killer()(pid, nullptr);  // without the terminal: the session alone
  EXPECT_TRUE(eventually([&] { return session_members(pid).empty(); }));
  reaper.join();
}

// The pid a line "pid=N" of the output names.
pid_t named_pid(const std::string& out) {
  const auto at = out.find("pid=");
  if (at == std::string::npos) return 0;
  return static_cast<pid_t>(std::stol(out.substr(at + 4)));
}

bool alive(pid_t pid) {
  auto stat = proc::read_stat(pid);
  return stat && !stat->gone();
}

// `setsid sleep &` leaves the session but keeps the terminal open, so the output never ends after the shell's exit:
// the stop ends the reader's wait at once, and end_attached the sleep (found by the terminal it holds), also after
// the shell was reaped.
TEST(PtyControl, StopEndsTheReadAndEndAttachedKillsWhatHoldsTheTerminal) {
  PosixPtyPort port;
  auto p = port.spawn(shell_plan("setsid sleep 100217 & echo pid=$!.; read line"));
  ASSERT_TRUE(p) << p.error().text;
  const std::string out = read_until(*p->reader, ".");
  const pid_t sleeper = named_pid(out);
  ASSERT_GT(sleeper, 0) << out;
  ASSERT_TRUE(eventually([&] {
    auto stat = proc::read_stat(sleeper);
    return stat && stat->session == sleeper;  // out of the shell's session
  }));
  ASSERT_TRUE(p->writer->write_all("\n"));
  EXPECT_EQ(p->exit->wait(), 0);  // the shell has ended and is reaped
  std::atomic<bool> read_ended = false;
  std::thread reader([&] {
    read_all(*p->reader);
    read_ended = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(read_ended);  // the sleep holds the terminal
  p->control->stop();
  EXPECT_TRUE(eventually([&] { return read_ended.load(); }));
  reader.join();
  EXPECT_TRUE(alive(sleeper));
  p->control->end_attached();
  EXPECT_TRUE(eventually([&] { return !alive(sleeper); }));
}

// A program that reads none of its input on a raw terminal (a canonical one drops a line's excess, as an editor or a
// shell prompt does not): a long write waits for room, and the stop ends it at once.
TEST(PtyControl, StopEndsAWriteTheProgramDoesNotTake) {
  PosixPtyPort port;
  auto p = port.spawn(shell_plan("stty raw -echo; echo ready; sleep 1000"));
  ASSERT_TRUE(p) << p.error().text;
  read_until(*p->reader, "ready");
  std::atomic<bool> drained = false;
  std::thread reader([&] {  // output would otherwise fill the other side
    read_all(*p->reader);
    drained = true;
  });
  std::atomic<int> written = -1;
  std::thread writer([&] { written = p->writer->write_all(std::string(512 * 1024, 'x')) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(written, -1);  // still waiting for the program
  p->control->stop();
  EXPECT_TRUE(eventually([&] { return written.load() == 0; }));
  writer.join();
  EXPECT_FALSE(p->writer->write_all("x"));  // stopped for good
  p->control->end_attached();
  EXPECT_EQ(p->exit->wait(), 137);
  reader.join();
  EXPECT_TRUE(drained);
}

TEST(TerminalLaunch, FolderProgramAndEnvironment) {
  tavrel::testing::TempDir dir;
  const std::string folder = dir.path().string();
  const std::string file = folder + "/plain";
  { std::ofstream(file) << "x"; }
  const std::string claude = folder + "/bin/claude";
  std::filesystem::create_directories(folder + "/bin");
  { std::ofstream(claude) << "#!/bin/sh\n"; }
  ::chmod(claude.c_str(), 0755);
  const std::string home_claude = folder + "/.local/bin";
  std::filesystem::create_directories(home_claude);

  struct Case {
    std::string name;
    LaunchSettings settings;
    TermKind kind;
    std::optional<std::string> cwd;
    std::map<std::string, std::string> env;
    std::string program;  // empty: an error
    std::string folder;
    std::optional<LaunchError> error;
  };
  const std::vector<Case> cases = {
      {"relative folder", {}, TermKind::shell, "tmp", {}, "", "", LaunchError::bad_cwd},
      {"a file", {}, TermKind::shell, file, {}, "", "", LaunchError::bad_cwd},
      {"bad folder before missing claude", {"nothing-here", std::nullopt}, TermKind::claude, "x", {}, "", "",
       LaunchError::bad_cwd},
      {"given folder", {}, TermKind::shell, folder, {}, "/bin/sh", folder, std::nullopt},
      {"work folder first", {"claude", "/srv/work"}, TermKind::shell, std::nullopt, {{"HOME", "/home/o"}}, "/bin/sh",
       "/srv/work", std::nullopt},
      {"then HOME", {}, TermKind::shell, std::nullopt, {{"HOME", "/home/o"}}, "/bin/sh", "/home/o", std::nullopt},
      {"then the root", {}, TermKind::shell, std::nullopt, {}, "/bin/sh", "/", std::nullopt},
      {"SHELL when executable", {}, TermKind::shell, std::nullopt, {{"SHELL", claude}}, claude, "/", std::nullopt},
      {"SHELL relative", {}, TermKind::shell, std::nullopt, {{"SHELL", "bash"}}, "/bin/sh", "/", std::nullopt},
      {"SHELL not executable", {}, TermKind::shell, std::nullopt, {{"SHELL", file}}, "/bin/sh", "/", std::nullopt},
      {"claude on PATH", {}, TermKind::claude, std::nullopt, {{"PATH", folder + "/bin"}}, claude, "/", std::nullopt},
      {"claude in the base's .local/bin", {"claude", folder}, TermKind::claude, std::nullopt, {{"PATH", "/nowhere"}},
       "", "", LaunchError::no_claude},
      {"claude path that does not exist", {folder + "/missing/claude", std::nullopt}, TermKind::claude, std::nullopt,
       {{"PATH", folder + "/bin"}}, "", "", LaunchError::no_claude},
      {"claude as a path", {claude, std::nullopt}, TermKind::claude, std::nullopt, {}, claude, "/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto plan = terminal_launch(c.settings, c.kind, c.cwd, 80, 24, kHubEnv, env_table(c.env));
    if (c.error) {
      ASSERT_FALSE(plan) << c.name;
      EXPECT_EQ(plan.error(), *c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(plan) << c.name;
    EXPECT_EQ(plan->program, c.program) << c.name;
    EXPECT_EQ(plan->cwd, c.folder) << c.name;
    if (c.kind == TermKind::claude) {
      EXPECT_EQ(plan->args, std::vector<std::string>{"--dangerously-skip-permissions"}) << c.name;
    }
  }
  // The claude program in the base folder's .local/bin is found without PATH.
  { std::ofstream(home_claude + "/claude") << "#!/bin/sh\n"; }
  ::chmod((home_claude + "/claude").c_str(), 0755);
  auto found = terminal_launch({"claude", folder}, TermKind::claude, std::nullopt, 80, 24, kHubEnv,
                               env_table({{"PATH", "/nowhere"}}));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->program, home_claude + "/claude");

  auto plan = terminal_launch({}, TermKind::shell, std::nullopt, 80, 24, kHubEnv, env_table({}));
  std::vector<std::pair<std::string, std::string>> expected = {
      {"PATH", "/usr/bin:/bin"}, {"HOME", "/home/owner"}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C"},
      {"TERM", "xterm-256color"}};
  EXPECT_EQ(plan->env, expected);
}

}  // namespace
}  // namespace tavrel::adapters::terminal
