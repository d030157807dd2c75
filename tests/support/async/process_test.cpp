#include "support/async/process/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "support/async/runtime.hpp"
#include "support/async/task.hpp"
#include "support/fork_hold.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::async {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrel::testing::TempDir;

Command sh(std::string script) { return Command{"sh", {"-c", std::move(script)}, {}, {}}; }

Output run_ok(asio::io_context& io, Command cmd, RunOptions opt = {}) {
  auto r = block_on(io, run(std::move(cmd), std::move(opt)));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
  return r ? *r : Output{};
}

// Gone, or a zombie waiting for whoever inherited it: either way it runs no more.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (process_ended(pid)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return process_ended(pid);
}

TEST(Run, ExitCodesAndSignalsAreReported) {
  struct Case {
    std::string script;
    std::optional<int> code;
    std::optional<int> signal;
  };
  asio::io_context io;
  for (const Case& c : {Case{"exit 0", 0, {}}, Case{"exit 7", 7, {}}, Case{"kill -TERM $$", {}, SIGTERM},
                        Case{"kill -KILL $$", {}, SIGKILL}}) {
    Output out = run_ok(io, sh(c.script));
    EXPECT_EQ(out.status.code, c.code) << c.script;
    EXPECT_EQ(out.status.signal, c.signal) << c.script;
    EXPECT_EQ(out.status.success(), c.code == 0) << c.script;
    EXPECT_FALSE(out.timed_out) << c.script;
  }
}

TEST(Run, InputRoundTripsThroughCatWhileOutputIsRead) {
  // Far more than a pipe holds: writing all input before reading output would deadlock.
  std::string input;
  for (int i = 0; input.size() < 3'000'000; ++i) input += "line " + std::to_string(i) + " ✓\n";
  asio::io_context io;
  RunOptions opt;
  opt.input = input;
  Output out = run_ok(io, Command{"cat", {}, {}, {}}, opt);
  EXPECT_TRUE(out.status.success());
  EXPECT_EQ(out.out.size(), input.size());
  EXPECT_TRUE(out.out == input);
}

TEST(Run, OutputBeyondTheLimitsIsDroppedButDrainedSoTheProgramFinishes) {
  asio::io_context io;
  RunOptions opt;
  opt.stdout_limit = 1000;
  opt.stderr_limit = 10;
  Output out = run_ok(io, sh("head -c 5000000 /dev/zero; head -c 200000 /dev/zero | tr '\\0' e >&2; exit 4"), opt);
  EXPECT_EQ(out.status.code, 4);
  EXPECT_EQ(out.out, std::string(1000, '\0'));
  EXPECT_TRUE(out.out_truncated);
  EXPECT_EQ(out.err, std::string(10, 'e'));
  EXPECT_TRUE(out.err_truncated);

  Output small = run_ok(io, sh("printf abc; printf xyz >&2"));
  EXPECT_EQ(small.out, "abc");
  EXPECT_EQ(small.err, "xyz");
  EXPECT_FALSE(small.out_truncated);
  EXPECT_FALSE(small.err_truncated);
}

// A caller that needs only the head of the output has the program stopped past it, however long it would write;
// its whole group goes (the writer here is a child of the shell).
TEST(Run, AProgramWritingPastTheLimitIsStoppedWhenAsked) {
  asio::io_context io;
  RunOptions opt;
  opt.stdout_limit = 1000;
  opt.stop_past_stdout_limit = true;
  const auto started = std::chrono::steady_clock::now();
  Output out = run_ok(io, sh("cat /dev/zero; echo never"), opt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(out.out, std::string(1000, '\0'));
  EXPECT_TRUE(out.out_truncated);
  EXPECT_EQ(out.status.signal, SIGKILL);

  // Output within the limit runs to its end as before.
  Output within = run_ok(io, sh("printf abc; exit 3"), opt);
  EXPECT_EQ(within.out, "abc");
  EXPECT_EQ(within.status.code, 3);
}

TEST(Run, EnvironmentIsInheritedWithRemovalsAndAdditionsOrGivenExactly) {
  ::setenv("TAVREL_PROC_KEEP", "kept", 1);
  ::setenv("TAVREL_PROC_DROP", "dropped", 1);
  asio::io_context io;
  Command cmd = sh("printf '%s|%s|%s' \"$TAVREL_PROC_KEEP\" \"${TAVREL_PROC_DROP-unset}\" \"$TAVREL_PROC_ADD\"");
  cmd.env.remove = {"TAVREL_PROC_DROP"};
  cmd.env.set = {{"TAVREL_PROC_ADD", "a b=c"}, {"TAVREL_PROC_KEEP", "replaced"}};
  EXPECT_EQ(run_ok(io, cmd).out, "replaced|unset|a b=c");

  Command exact{"/usr/bin/env", {}, Environment::exactly({{"ONLY", "1"}, {"ALSO", ""}}), {}};
  EXPECT_EQ(run_ok(io, exact).out, "ONLY=1\nALSO=\n");
  ::unsetenv("TAVREL_PROC_KEEP");
  ::unsetenv("TAVREL_PROC_DROP");
}

// The hub's schedules file and database settings reach no program: not inherited, not in an exact environment
// built from the hub's own, not when a caller sets them.
TEST(Run, TheWithheldSettingsReachNoProgram) {
  asio::io_context io;
  for (const auto& name : withheld_variables()) ::setenv(name.c_str(), "secret", 1);
  ::setenv("TAVREL_PROC_OTHER", "kept", 1);
  Command inherited{"/usr/bin/env", {}, {}, {}};
  Command added{"/usr/bin/env", {}, {}, {}};
  added.env.set = {{"TAVREL_DB_URL", "postgres://x"}};
  Command exact{"/usr/bin/env", {}, Environment::exactly({{"TAVREL_SCHEDULES", "/s.json"}, {"ONLY", "1"}}), {}};
  for (const Command& cmd : {inherited, added, exact}) {
    const std::string out = run_ok(io, cmd).out;
    for (const auto& name : withheld_variables()) EXPECT_EQ(out.find(name + "="), std::string::npos) << name << "\n" << out;
  }
  EXPECT_NE(run_ok(io, inherited).out.find("TAVREL_PROC_OTHER=kept"), std::string::npos);
  for (const auto& name : withheld_variables()) ::unsetenv(name.c_str());
  ::unsetenv("TAVREL_PROC_OTHER");
}

TEST(Run, BareNamesAreFoundOnTheChildsPathAndAMissingProgramIsAnErrorValue) {
  TempDir dir;
  fs::path prog = dir.path() / "tavrel-fake-tool";
  std::ofstream(prog) << "#!/bin/sh\necho fake \"$@\"\n";
  fs::permissions(prog, fs::perms::owner_all);
  asio::io_context io;

  Command cmd{"tavrel-fake-tool", {"x", "y z"}, {}, {}};
  cmd.env.set = {{"PATH", dir.path().string() + ":/usr/bin:/bin"}};
  EXPECT_EQ(run_ok(io, cmd).out, "fake x y z\n");

  auto missing = block_on(io, run(Command{"tavrel-fake-tool", {}, {}, {}}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::upstream);
  EXPECT_EQ(missing.error().text, "No such file or directory");

  fs::permissions(prog, fs::perms::owner_read | fs::perms::owner_write);
  auto denied = block_on(io, run(Command{prog.string(), {}, {}, {}}));
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().text, "Permission denied");
}

TEST(Run, WorkingFolderIsTheOneGiven) {
  TempDir dir;
  asio::io_context io;
  Command cmd{"pwd", {"-P"}, {}, dir.path().string()};
  EXPECT_EQ(run_ok(io, cmd).out, fs::canonical(dir.path()).string() + "\n");

  auto bad = block_on(io, run(Command{"pwd", {}, {}, (dir.path() / "absent").string()}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "No such file or directory");
}

TEST(Run, AFileSizeLimitStopsWritesAtTheLimitWithoutKillingTheProgram) {
  TempDir dir;
  asio::io_context io;
  const auto file = (dir.path() / "out").string();
  struct Case {
    std::size_t bytes;
    bool ok;
    std::uintmax_t kept;
  };
  // A limit of 4097 bytes: a program writing in large pieces gets exactly that many onto the disk.
  for (const Case& c : {Case{4096, true, 4096}, Case{4097, true, 4097}, Case{1 << 20, false, 4097}}) {
    RunOptions options;
    options.file_size_limit = 4097;
    // head gets EFBIG and says so; with SIGXFSZ at its default the shell would report a signal.
    Output r = run_ok(io, sh("head -c " + std::to_string(c.bytes) + " /dev/zero > " + file + "; echo $?"), options);
    EXPECT_EQ(r.status.code, 0) << c.bytes;
    EXPECT_EQ(r.out == "0\n", c.ok) << c.bytes << ": " << r.out << r.err;
    EXPECT_EQ(fs::file_size(file), c.kept) << c.bytes;
  }
  // Pipes are not files: output through them is not limited.
  RunOptions options;
  options.file_size_limit = 10;
  EXPECT_EQ(run_ok(io, sh("head -c 100000 /dev/zero"), options).out.size(), 100000u);
}

TEST(Run, TheTimeLimitKillsTheWholeGroupGrandchildrenIncluded) {
  asio::io_context io;
  RunOptions opt;
  opt.time_limit_ms = 300;
  auto start = std::chrono::steady_clock::now();
  Output out = run_ok(io, sh("sleep 30 & echo $!; sleep 30"), opt);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.status.signal, SIGKILL);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  pid_t grandchild = std::stoi(out.out);
  EXPECT_TRUE(ends_within(grandchild, 3s)) << "grandchild " << grandchild << " still runs";

  // A program that ends in time is not marked.
  Output quick = run_ok(io, sh("exit 0"), opt);
  EXPECT_FALSE(quick.timed_out);
}

TEST(Run, CancellingTheCallerKillsTheGroup) {
  TempDir dir;
  fs::path pid_file = dir.path() / "pid";
  Runtime rt(1);
  rt.start();
  Task t = Task::spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    (void)co_await run(sh("sleep 30 & echo $! > '" + pid_file.string() + "'; wait"));
  });
  pid_t grandchild = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 5s; grandchild == 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(5ms);
    std::ifstream(pid_file) >> grandchild;  // complete once the line is there
  }
  t.abort();
  ASSERT_TRUE(t.wait_finished(5s));
  EXPECT_EQ(t.end(), TaskEnd::aborted);
  EXPECT_TRUE(ends_within(grandchild, 3s));
}

TEST(Run, ChildrenGetDefaultSignalsAnEmptyMaskAndNoInheritedDescriptors) {
  asio::io_context io;
  // The hub ignores SIGPIPE; a pipeline in the child must still end quietly by it.
  Output pipeline = run_ok(io, sh("yes | head -n 1"));
  EXPECT_EQ(pipeline.out, "y\n");
  EXPECT_EQ(pipeline.err, "");

  // Started from a thread that blocks signals, as loop and pool threads do.
  sigset_t block, old;
  sigfillset(&block);
  ::pthread_sigmask(SIG_SETMASK, &block, &old);
  int leaky = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  Output status = run_ok(io, sh("exec sed -n 's/^\\(SigBlk\\|SigIgn\\):\\t//p' /proc/self/status"));
  Output fds = run_ok(io, sh("test -e /proc/$$/fd/" + std::to_string(leaky) + " && echo leaked || echo closed"));
  ::close(leaky);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  std::istringstream fields(status.out);
  std::string blocked, ignored;
  fields >> blocked >> ignored;
  ASSERT_FALSE(ignored.empty()) << status.out;
  // Signals 1 to 31 (the C library keeps two real-time signals of its own ignored).
  EXPECT_EQ(std::stoull(blocked, nullptr, 16) & 0x7fffffffULL, 0u) << status.out;
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & 0x7fffffffULL, 0u) << status.out;
  EXPECT_EQ(fds.out, "closed\n");
}

TEST(Run, AStopSignalThatReachesAChildBeforeItsExecRunsNoHandlerOfTheHubs) {
  // A Ctrl-C to the hub's process group can reach a child that has not left the group yet: it must neither run
  // the hub's handler there (the hub would hear a second stop) nor end the program, whose stop is the hub's.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const testing::HeldSignal held = testing::signal_held_child(sig, [] {
      auto pid = start_program(Command{"true", {}, {}, {}}, -1, -1);
      if (!pid) return -1;
      int status = 0;
      while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
      }
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    });
    EXPECT_FALSE(held.relayed) << strsignal(sig);
    EXPECT_EQ(held.status, 0) << strsignal(sig);
  }
}

TEST(Run, ReapsOnlyItsOwnChildren) {
  // A child started elsewhere in the process must still be there for its owner to wait for.
  pid_t other = -1;
  char arg0[] = "sleep", arg1[] = "0.2";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(::posix_spawnp(&other, "sleep", nullptr, nullptr, argv, environ), 0);
  asio::io_context io;
  for (int i = 0; i < 3; ++i) run_ok(io, sh("exit 0"));
  int status = 0;
  EXPECT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status));
}

// ---- long-lived child ----

TEST(Child, WritesAndReadsLinesThenSeesTheEndAfterInputCloses) {
  asio::io_context io;
  auto child = Child::start(io.get_executor(), Command{"cat", {}, {}, {}});
  ASSERT_TRUE(child.has_value());
  std::vector<std::string> lines;
  block_on(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await child->write("one\n"));
    auto first = co_await child->read_line();
    lines.push_back(first && *first ? **first : "?");
    EXPECT_TRUE(co_await child->write("two\r\nthree"));
    child->close_stdin();
    for (;;) {
      auto line = co_await child->read_line();
      EXPECT_TRUE(line.has_value());
      if (!line || !*line) break;
      lines.push_back(**line);
    }
    ExitStatus st = co_await child->wait();
    EXPECT_TRUE(st.success()) << st.describe();
  }());
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two\r", "three"}));
}

TEST(Child, ReadsLinesOfManyMegabytes) {
  asio::io_context io;
  auto child = Child::start(io.get_executor(),
                            sh("head -c 12000000 /dev/zero | tr '\\0' a; echo; echo tail; printf 'x\\n%.0s' $(seq 1 5000)"));
  ASSERT_TRUE(child.has_value());
  block_on(io, [&]() -> asio::awaitable<void> {
    auto big = co_await child->read_line();
    EXPECT_TRUE(big && *big);
    if (big && *big) {
      EXPECT_EQ((*big)->size(), 12'000'000u);
      EXPECT_EQ((*big)->find_first_not_of('a'), std::string::npos);
    }
    auto tail = co_await child->read_line();
    EXPECT_EQ(tail ? *tail : std::nullopt, std::optional<std::string>("tail"));
    int xs = 0;
    for (;;) {
      auto line = co_await child->read_line();
      if (!line || !*line) break;
      xs += **line == "x";
    }
    EXPECT_EQ(xs, 5000);
  }());
}

TEST(Child, ALineLongerThanTheCapIsAnError) {
  asio::io_context io;
  ChildOptions opt;
  opt.max_line = 1000;
  auto child = Child::start(io.get_executor(), sh("head -c 5000 /dev/zero | tr '\\0' a; echo"), opt);
  ASSERT_TRUE(child.has_value());
  auto line = block_on(io, child->read_line());
  EXPECT_FALSE(line.has_value());
}

// Lines that came in one read are handed out without waiting; a line without its end is not.
TEST(Child, BufferedLinesComeWithoutWaitingAndInTheirPlace) {
  asio::io_context io;
  auto child = Child::start(io.get_executor(), sh("printf 'a\\nb\\nc\\nd'"));  // one write, read at once
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->buffered_line(), std::nullopt);  // nothing read yet
  std::vector<std::optional<std::string>> lines;
  block_on(io, [&]() -> asio::awaitable<void> {
    auto first = co_await child->read_line();
    lines.push_back(first ? *first : std::optional<std::string>("error"));
    lines.push_back(child->buffered_line());
    auto third = co_await child->read_line();
    lines.push_back(third ? *third : std::optional<std::string>("error"));
    lines.push_back(child->buffered_line());  // "d" has no line end yet
    auto last = co_await child->read_line();
    lines.push_back(last ? *last : std::optional<std::string>("error"));
    auto end = co_await child->read_line();
    lines.push_back(end ? *end : std::optional<std::string>("error"));
  }());
  EXPECT_EQ(lines, (std::vector<std::optional<std::string>>{"a", "b", "c", std::nullopt, "d", std::nullopt}));
}

TEST(Child, WhatComesDuringAPauseIsTakenByOneReadAndTheEndStillComes) {
  asio::io_context io;
  // The first line, then (once told, with shell built-ins only, so a loaded machine still keeps within the pause)
  // two more lines in two writes and the end: all but the first come while the reader pauses.
  auto child = Child::start(io.get_executor(), sh("echo line1; read go; printf 'line2\\n'; printf 'line3\\n'"));
  ASSERT_TRUE(child.has_value());
  std::vector<std::optional<std::string>> lines;
  std::vector<std::size_t> read_sizes;
  bool buffered_after_pause = false;
  block_on(io, [&]() -> asio::awaitable<void> {
    auto first = co_await child->read_line();
    lines.push_back(first ? *first : std::optional<std::string>("error"));
    read_sizes.push_back(child->last_read_size());
    (void)co_await child->write("go\n");
    co_await child->pause_output(std::chrono::steady_clock::now() + 500ms);
    for (;;) {
      auto line = co_await child->read_line();
      if (!line) {
        lines.push_back("error");
        break;
      }
      if (lines.size() == 1) {
        read_sizes.push_back(child->last_read_size());
        buffered_after_pause = child->has_buffered_line();
      }
      lines.push_back(*line);
      if (!*line) break;
    }
  }());
  EXPECT_EQ(lines, (std::vector<std::optional<std::string>>{"line1", "line2", "line3", std::nullopt}));
  EXPECT_EQ(read_sizes, (std::vector<std::size_t>{6, 12}));  // "line2\nline3\n" in one read
  EXPECT_TRUE(buffered_after_pause);
}

// Pauses that follow each other: one that finds nothing leaves nothing buffered and says so, the next takes what
// came, and a read that then has to wait still gets the later output and the end.
TEST(Child, PausesInARowThenAWaitingReadMissNothing) {
  asio::io_context io;
  // "b" only once told, so that the first pause surely finds nothing; "c" a while after it.
  auto child = Child::start(io.get_executor(), sh("echo a; read go; echo b; sleep 0.2; echo c"));
  ASSERT_TRUE(child.has_value());
  std::vector<std::optional<std::string>> lines;
  std::vector<bool> buffered;
  std::vector<bool> brought;
  block_on(io, [&]() -> asio::awaitable<void> {
    auto take = [&](Result<std::optional<std::string>> r) { lines.push_back(r ? *r : std::optional<std::string>("error")); };
    take(co_await child->read_line());
    const bool first_brought = co_await child->pause_output(std::chrono::steady_clock::now() + 10ms);  // no "b" yet
    brought.push_back(first_brought);
    buffered.push_back(child->has_buffered_line());
    (void)co_await child->write("go\n");
    // The next pauses, until "b" is in: the first of them as a rule, later ones only on a loaded machine.
    const auto until = std::chrono::steady_clock::now() + 20s;
    bool second_brought = false;
    while (!second_brought && std::chrono::steady_clock::now() < until)
      second_brought = co_await child->pause_output(std::chrono::steady_clock::now() + 100ms);
    brought.push_back(second_brought);
    buffered.push_back(child->has_buffered_line());
    take(co_await child->read_line());
    take(co_await child->read_line());  // waits for "c"
    take(co_await child->read_line());
  }());
  EXPECT_EQ(buffered, (std::vector<bool>{false, true}));
  EXPECT_EQ(brought, (std::vector<bool>{false, true}));
  EXPECT_EQ(lines, (std::vector<std::optional<std::string>>{"a", "b", "c", std::nullopt}));
}

TEST(Child, TheEndOfOutputComesWhenTheProgramExitsEvenIfItsChildHoldsThePipe) {
  asio::io_context io;
  std::optional<Child> child;
  {
    auto started = Child::start(io.get_executor(), sh("sleep 30 & echo $!"));
    ASSERT_TRUE(started.has_value());
    child.emplace(std::move(*started));
  }
  auto start = std::chrono::steady_clock::now();
  pid_t leftover = 0;
  block_on(io, [&]() -> asio::awaitable<void> {
    auto line = co_await child->read_line();
    if (line && *line) leftover = std::stoi(**line);
    auto end = co_await child->read_line();
    EXPECT_TRUE(end.has_value() && !*end);
    EXPECT_EQ((co_await child->wait()).code, 0);
  }());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_GT(leftover, 0);
  EXPECT_FALSE(process_ended(leftover));  // still there: only the program itself has ended
  child.reset();                          // dropping the handle ends what is left of the group
  EXPECT_TRUE(ends_within(leftover, 3s));
}

TEST(Child, WritingToAProgramThatIsGoneIsAnErrorValue) {
  asio::io_context io;
  auto child = Child::start(io.get_executor(), Command{"true", {}, {}, {}});
  ASSERT_TRUE(child.has_value());
  block_on(io, [&]() -> asio::awaitable<void> {
    co_await child->wait();
    auto r = co_await child->write(std::string(200'000, 'x'));
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().text, "Broken pipe");
    }
  }());
}

TEST(Child, StandardErrorClosingEarlyDoesNotEndWritesOrReads) {
  // While a write waits for room and a read waits for output, the program closes its standard error.
  asio::io_context io;
  auto child = Child::start(io.get_executor(),
                            sh("sleep 0.2; exec 2>&-; sleep 0.1; head -c 2000000 >/dev/null; echo done"));
  ASSERT_TRUE(child.has_value());
  using namespace asio::experimental::awaitable_operators;
  auto [written, line] = block_on(io, child->write(std::string(2'000'000, 'x')) && child->read_line());
  EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().text);
  bool done = line.has_value() && *line == std::optional<std::string>("done");
  EXPECT_TRUE(done);
  if (!done) child->kill();  // a program left waiting for input would never end
  EXPECT_EQ(block_on(io, child->wait()).code, done ? std::optional<int>(0) : std::nullopt);
}

TEST(Child, KillEndsTheGroupAndReadsSeeTheEnd) {
  asio::io_context io;
  auto child = Child::start(io.get_executor(), sh("sleep 30 & echo $!; sleep 30"));
  ASSERT_TRUE(child.has_value());
  block_on(io, [&]() -> asio::awaitable<void> {
    auto line = co_await child->read_line();
    pid_t grandchild = (line && *line) ? std::stoi(**line) : 0;
    EXPECT_FALSE(child->try_wait().has_value());
    child->kill();
    auto end = co_await child->read_line();
    EXPECT_TRUE(end.has_value() && !*end);
    ExitStatus st = co_await child->wait();
    EXPECT_EQ(st.signal, SIGKILL);
    EXPECT_EQ(child->try_wait()->signal, SIGKILL);
    EXPECT_TRUE(ends_within(grandchild, 3s));
  }());
}

TEST(Child, KeepsTheFirstBytesOfStandardError) {
  asio::io_context io;
  ChildOptions opt;
  opt.stderr_keep = 4;
  opt.stdin_pipe = false;
  auto child = Child::start(io.get_executor(), sh("printf 0123456789 >&2; exit 3"), opt);
  ASSERT_TRUE(child.has_value());
  ExitStatus st = block_on(io, child->wait());
  EXPECT_EQ(st.code, 3);
  EXPECT_EQ(st.describe(), "exit code 3");
  EXPECT_EQ(child->stderr_head(), "0123");
  EXPECT_TRUE(child->stderr_truncated());
}

TEST(Child, DestroyingTheHandleWhileItRunsKillsTheGroup) {
  asio::io_context io;
  pid_t leader = 0;
  {
    auto child = Child::start(io.get_executor(), Command{"sleep", {"30"}, {}, {}});
    ASSERT_TRUE(child.has_value());
    leader = child->pid();
    io.poll();
  }
  io.restart();
  io.run();  // the watcher sees the end and lets the zombie go
  EXPECT_TRUE(ends_within(leader, 3s));
  int status = 0;
  EXPECT_EQ(::waitpid(leader, &status, WNOHANG), -1);  // reaped already: not ours to wait for any more
  EXPECT_EQ(errno, ECHILD);
}

// Every program (each dies with the hub) starts with its working folder, default signals, no inherited
// descriptors, its output read; and a start that cannot happen is an error value.
TEST(Child, AProgramStartsInItsFolderWithDefaultSignalsAndNoInheritedDescriptors) {
  asio::io_context io;
  TempDir dir;
  ChildOptions options;
  int leaky = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  Command cmd = sh("pwd; sed -n 's/^SigIgn:\\t//p' /proc/self/status; test -e /proc/$$/fd/" + std::to_string(leaky) +
                   " && echo leaked || echo closed");
  cmd.cwd = dir.path().string();
  auto child = Child::start(io.get_executor(), cmd, options);
  ::close(leaky);
  ASSERT_TRUE(child.has_value()) << child.error().text;
  std::vector<std::string> lines;
  block_on(io, [&]() -> asio::awaitable<void> {
    child->close_stdin();
    for (;;) {
      auto line = co_await child->read_line();
      if (!line || !*line) break;
      lines.push_back(**line);
    }
    EXPECT_TRUE((co_await child->wait()).success());
  }());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(fs::canonical(lines[0]), fs::canonical(dir.path()));
  EXPECT_EQ(std::stoull(lines[1], nullptr, 16) & 0x7fffffffULL, 0u);
  EXPECT_EQ(lines[2], "closed");

  Command missing_folder = sh("exit 0");
  missing_folder.cwd = (dir.path() / "none").string();
  EXPECT_FALSE(Child::start(io.get_executor(), missing_folder, options));
  EXPECT_FALSE(Child::start(io.get_executor(), Command{"/no/such/program", {}, {}, {}}, options));
}

// The hub is killed outright: every program it started ends too, however it was started. A forked stand-in plays
// the hub.
TEST(Child, EveryProgramEndsWhenTheHubIsKilled) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t hub = ::fork();
  ASSERT_GE(hub, 0);
  if (hub == 0) {
    asio::io_context io;
    auto child = Child::start(io.get_executor(), Command{"sleep", {"30"}, {}, {}});
    auto owned = start_program(Command{"sleep", {"30"}, {}, {}}, -1, -1);
    const pid_t pids[2] = {child ? child->pid() : -1, owned ? *owned : -1};
    (void)!::write(report[1], pids, sizeof pids);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t programs[2] = {-1, -1};
  ASSERT_EQ(::read(report[0], programs, sizeof programs), static_cast<ssize_t>(sizeof programs));
  ::close(report[0]);
  for (pid_t program : programs) {
    ASSERT_GT(program, 0);
    EXPECT_FALSE(process_ended(program));
  }
  ::kill(hub, SIGKILL);
  ::waitpid(hub, nullptr, 0);
  for (pid_t program : programs) EXPECT_TRUE(ends_within(program, 3s)) << program;
}

}  // namespace
}  // namespace tavrel::async
