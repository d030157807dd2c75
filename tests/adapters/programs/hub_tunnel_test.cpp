#include "adapters/programs/hub_tunnel.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "support/env_table.hpp"
#include "support/log_capture.hpp"
#include "support/loop_thread.hpp"
#include "support/process_watch.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::adapters::hub_tunnel {
namespace {

namespace fs = std::filesystem;
using app::TunnelState;
using app::TunnelStatus;
using tavrel::testing::env_table;
using tavrel::testing::eventually;
using tavrel::testing::process_alive;
using tavrel::testing::read_file;

const fs::path kFake = fs::path(TAVREL_TEST_FAKES) / "cloudflared";
constexpr std::string_view kAllFlags = "tunnel --no-autoupdate --protocol quic --post-quantum run";
constexpr std::string_view kNoFlags = "tunnel --no-autoupdate run";

// ---- pure rules ----

TEST(TunnelRestartDelay, DoublesFromFiveSecondsUpToFiveMinutes) {
  const std::pair<std::uint32_t, std::uint64_t> cases[] = {{0, 5},   {1, 10},  {2, 20},  {3, 40},        {4, 80},
                                                           {5, 160}, {6, 300}, {7, 300}, {UINT32_MAX, 300}};
  for (auto [n, s] : cases) EXPECT_EQ(restart_delay(n), s) << n;
}

TEST(TunnelExitText, DecimalCodesHexForBit31SignalsNamed) {
  EXPECT_EQ(exit_text({1, {}}), "exit code: 1");
  EXPECT_EQ(exit_text({0, {}}), "exit code: 0");
  EXPECT_EQ(exit_text({static_cast<int>(0xC000013AU), {}}), "exit code: 0xc000013a");
  EXPECT_EQ(exit_text({static_cast<int>(0x80000000U), {}}), "exit code: 0x80000000");
  EXPECT_EQ(exit_text({0x7FFFFFFF, {}}), "exit code: 2147483647");
  EXPECT_EQ(exit_text({{}, 9}), "signal: 9");
}

TEST(TunnelSettings, SwitchAndPostQuantumChoice) {
  struct Case {
    std::map<std::string, std::string> env;
    bool on;
  };
  const Case switches[] = {{{}, true},
                           {{{"TAVREL_TUNNEL", "OFF"}}, false},
                           {{{"TAVREL_TUNNEL", "Off"}}, false},
                           {{{"TAVREL_TUNNEL", " off "}}, false},
                           {{{"TAVREL_TUNNEL", "0"}}, false},
                           {{{"CORVESSA_TUNNEL", "off"}}, false},
                           {{{"TAVREL_TUNNEL", "false"}}, true},
                           {{{"TAVREL_TUNNEL", "no"}}, true},
                           {{{"TAVREL_TUNNEL", ""}}, true},
                           {{{"TAVREL_TUNNEL", "00"}}, true}};
  for (const auto& c : switches) EXPECT_EQ(switched_on(env_table(c.env)), c.on);

  const auto plain = env_table({});
  EXPECT_TRUE(post_quantum(0, plain));
  EXPECT_TRUE(post_quantum(2, plain));
  EXPECT_FALSE(post_quantum(3, plain));
  EXPECT_FALSE(post_quantum(40, plain));
  EXPECT_TRUE(post_quantum(0, env_table({{"TAVREL_TUNNEL_PQ", "on"}})));
  EXPECT_FALSE(post_quantum(0, env_table({{"TAVREL_TUNNEL_PQ", "Off"}})));
  EXPECT_FALSE(post_quantum(0, env_table({{"TAVREL_TUNNEL_PQ", "0"}})));
}

TEST(TunnelStart, SwitchedOffStartsNothing) {
  ::setenv("TAVREL_TUNNEL", "Off", 1);
  boost::asio::io_context io;
  auto state = std::make_shared<TunnelState>(std::string("token"));
  start(state, io.get_executor());
  EXPECT_EQ(io.poll(), 0u);
  EXPECT_EQ(state.use_count(), 1);  // the handle was released
  ::unsetenv("TAVREL_TUNNEL");
}

class TunnelFiles : public ::testing::Test {
 protected:
  tavrel::testing::TempDir temp_;
  const fs::path dir_ = temp_.path();
};

TEST_F(TunnelFiles, PidFileIsDeletedOnlyWhenANumberAndAWordStandInIt) {
  struct Case {
    std::string content;
    bool deleted;
  };
  const Case cases[] = {
      {"4242 abc", true},   {"+4242\nabc\n", true}, {"4294967295 x", true}, {"4242", false},
      {"abc def", false},   {"4294967296 x", false}, {"-1 x", false},       {"", false},
      {"  \n", false},      {"42a b", false},        {"4242\xE3\x80\x80x", true},
  };
  const fs::path pid = dir_ / "cloudflared.pid";
  for (const auto& c : cases) {
    std::ofstream(pid, std::ios::binary) << c.content;
    sweep_pid_file(dir_);
    EXPECT_EQ(!fs::exists(pid), c.deleted) << '"' << c.content << '"';
  }
  sweep_pid_file(dir_ / "missing");  // no file, no folder: nothing happens
  std::ofstream(pid) << "anything";
  remove_pid_file(dir_);
  EXPECT_FALSE(fs::exists(pid));
  remove_pid_file(dir_);  // already gone: ignored
}

TEST_F(TunnelFiles, ProgramIsLookedForInItsOrder) {
  auto file = [&](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p;
  };
  const fs::path exe = dir_ / "app" / "tavrel";
  const fs::path data = dir_ / "data";
  const fs::path path_a = dir_ / "path-a";
  const fs::path path_b = dir_ / "path-b";
  const fs::path pf86 = dir_ / "pf86";
  const fs::path pf = dir_ / "pf";
  fs::create_directories(path_a);
  fs::create_directories(data / "bin" / "cloudflared");  // a folder of that name is no candidate
  auto ctx_with = [&](std::map<std::string, std::string> env) {
    env.emplace("PATH", path_a.string() + ":" + path_b.string());
    env.emplace("ProgramFiles(x86)", pf86.string());
    env.emplace("ProgramFiles", pf.string());
    return Context{nullptr, nullptr, data, env_table(std::move(env)), exe};
  };
  const std::string name(program_name);

  EXPECT_EQ(find_cloudflared(ctx_with({})), std::nullopt);
  const auto in_pf = file(pf / "cloudflared" / name);
  EXPECT_EQ(find_cloudflared(ctx_with({})), in_pf);
  const auto in_pf86 = file(pf86 / "cloudflared" / name);
  EXPECT_EQ(find_cloudflared(ctx_with({})), in_pf86);
  const auto on_path_b = file(path_b / name);
  EXPECT_EQ(find_cloudflared(ctx_with({})), on_path_b);
  const auto on_path_a = file(path_a / name);
  EXPECT_EQ(find_cloudflared(ctx_with({})), on_path_a);
  fs::remove(data / "bin" / name);
  const auto in_data = file(data / "bin" / name);
  EXPECT_EQ(find_cloudflared(ctx_with({})), in_data);
  const auto beside = file(exe.parent_path() / name);
  EXPECT_EQ(find_cloudflared(ctx_with({})), beside);
  const auto named = file(dir_ / "elsewhere" / "cf");
  EXPECT_EQ(find_cloudflared(ctx_with({{"TAVREL_CLOUDFLARED", named.string()}})), named);
  // a named path that does not exist falls through to the next candidate
  EXPECT_EQ(find_cloudflared(ctx_with({{"TAVREL_CLOUDFLARED", (dir_ / "nope").string()}})), beside);
  // without the program's own path that candidate is skipped
  auto no_exe = ctx_with({});
  no_exe.exe_path.reset();
  EXPECT_EQ(find_cloudflared(no_exe), in_data);
}

// ---- the child's command line, environment and log ----

class TunnelChild : public TunnelFiles {
 protected:
  void SetUp() override {
    TunnelFiles::SetUp();
    record_ = dir_ / "record";
    fs::create_directories(record_);
    ::setenv("FAKE_TUNNEL_DIR", record_.c_str(), 1);
  }
  std::vector<std::string> start_lines() {
    std::vector<std::string> out;
    std::istringstream in(read_file(record_ / "starts"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool wait_starts(std::size_t n) {
    return eventually([&] { return start_lines().size() >= n; });
  }
  // "<pid> <token> <args>" of start i (from 0).
  pid_t pid_of(std::size_t i) { return std::stoi(start_lines().at(i)); }
  std::string token_of(std::size_t i) {
    std::istringstream in(start_lines().at(i));
    std::string pid, token;
    in >> pid >> token;
    return token;
  }
  std::string args_of(std::size_t i) {
    const std::string line = start_lines().at(i);
    const auto a = line.find(' ');
    return line.substr(line.find(' ', a + 1) + 1);
  }
  void set_mode(std::string_view mode) { std::ofstream(record_ / "mode") << mode; }

  fs::path record_;
};

TEST_F(TunnelChild, StartsWithTheTokenInItsEnvironmentAndItsOutputInAnEmptiedLog) {
  std::ofstream(dir_ / "cloudflared.log") << "last run's lines\n";
  auto child = spawn_cloudflared(kFake, "secret-token-1", true, dir_);
  ASSERT_TRUE(child) << child.error().text;
  ASSERT_TRUE(wait_starts(1));
  EXPECT_EQ(token_of(0), "secret-token-1");
  EXPECT_EQ(args_of(0), kAllFlags);
  EXPECT_TRUE(eventually([&] {
    return read_file(dir_ / "cloudflared.log") == "fake cloudflared out\nfake cloudflared err\n";
  })) << read_file(dir_ / "cloudflared.log");
  EXPECT_FALSE(check_exit(*child));
  EXPECT_TRUE(child->terminate());

  auto plain = spawn_cloudflared(kFake, "t", false, dir_);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(wait_starts(2));
  EXPECT_EQ(args_of(1), kNoFlags);
}

TEST_F(TunnelChild, ExitIsReportedOnceTheChildHasEnded) {
  set_mode("exit 3");
  auto child = spawn_cloudflared(kFake, "t", false, dir_);
  ASSERT_TRUE(child);
  std::optional<std::string> exit;
  ASSERT_TRUE(eventually([&] { return (exit = check_exit(*child)).has_value(); }));
  EXPECT_EQ(*exit, "exit code: 3");
}

TEST_F(TunnelChild, StartFailuresNameTheReason) {
  const fs::path plain = dir_ / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  auto refused = spawn_cloudflared(plain, "t", true, dir_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Permission denied");
  auto no_log = spawn_cloudflared(kFake, "t", true, dir_ / "no-such-folder");
  ASSERT_FALSE(no_log);
  EXPECT_EQ(no_log.error().text, "No such file or directory");
}

// ---- the supervisor loop on a manual clock ----

class TunnelSupervisor : public TunnelChild {
 protected:
  void TearDown() override {
    loop_.stop();  // ends the supervisor, which kills its child
    TunnelChild::TearDown();
  }

  void run(std::map<std::string, std::string> env, std::optional<std::string> token) {
    state_ = std::make_shared<TunnelState>(std::move(token));
    env.emplace("TAVREL_CLOUDFLARED", kFake.string());
    Context ctx{state_, clock_, dir_, env_table(std::move(env)), std::nullopt};
    loop_.spawn(supervise(std::move(ctx)));
    ASSERT_TRUE(clock_->wait_for_sleepers(1));  // the first tick ran at once
  }
  // Moves time on and waits until the supervisor sleeps again.
  void advance(std::int64_t ms) {
    clock_->advance(ms);
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
  }
  void tick() { advance(tick_ms); }
  // Blocks until the process has ended, without reaping it (the supervisor does that).
  void wait_exited(pid_t pid) {
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  }
  TunnelStatus status() { return state_->status().value_or(TunnelStatus{true, "none published", {}, {}, {}}); }
  static TunnelStatus running_status(bool pq) { return TunnelStatus{true, {}, {}, kFake.string(), pq}; }
  static TunnelStatus exited(std::string text, std::uint64_t retry) {
    return TunnelStatus{false, "cloudflared 가 멈췄다(" + text + ")", retry, {}, {}};
  }

  std::shared_ptr<async::ManualClock> clock_ = std::make_shared<async::ManualClock>();
  std::shared_ptr<TunnelState> state_;
  testing::LogCapture logs_;
  testing::LoopThread loop_;
};

TEST_F(TunnelSupervisor, WaitsSilentlyForATokenAndStartsWithinOneTick) {
  run({}, std::nullopt);
  tick();
  tick();
  EXPECT_EQ(state_->published(), 0u);
  EXPECT_FALSE(fs::exists(record_ / "starts"));
  EXPECT_TRUE(logs_.lines().empty());

  state_->set_token("token-one");
  tick();
  ASSERT_TRUE(wait_starts(1));
  EXPECT_EQ(token_of(0), "token-one");
  EXPECT_EQ(args_of(0), kAllFlags);
  EXPECT_EQ(status(), running_status(true));
  EXPECT_EQ(logs_.count("본사 터널 cloudflared 를 띄웠다(" + kFake.string() + ", 양자 내성 엄격 true)"), 1u);
  // nothing is republished while it runs
  const auto published = state_->published();
  tick();
  tick();
  EXPECT_EQ(state_->published(), published);
  for (const auto& line : logs_.lines()) EXPECT_EQ(line.find("token-one"), std::string::npos) << line;
}

TEST_F(TunnelSupervisor, AChangedTokenReplacesTheChildInTheSameTick) {
  run({}, "old-token");
  ASSERT_TRUE(wait_starts(1));
  const pid_t first = pid_of(0);
  std::ofstream(dir_ / "cloudflared.pid") << "whatever";

  state_->set_token("new-token");
  const auto before = state_->published();
  tick();
  EXPECT_FALSE(process_alive(first));
  ASSERT_TRUE(wait_starts(2));
  EXPECT_EQ(token_of(1), "new-token");
  EXPECT_EQ(args_of(1), kAllFlags);
  EXPECT_EQ(state_->published(), before + 2);  // {"running": false}, then the new child
  EXPECT_EQ(status(), running_status(true));
  EXPECT_FALSE(fs::exists(dir_ / "cloudflared.pid"));
  EXPECT_EQ(logs_.count("본사 터널 토큰이 바뀌었거나 거둬져 cloudflared 를 껐다"), 1u);
  EXPECT_EQ(logs_.count("본사 터널 cloudflared 를 띄웠다"), 2u);
}

TEST_F(TunnelSupervisor, AWithdrawnTokenStopsTheChildUntilOneReturns) {
  run({}, "token");
  ASSERT_TRUE(wait_starts(1));
  const pid_t first = pid_of(0);
  state_->set_token(std::nullopt);
  tick();
  EXPECT_FALSE(process_alive(first));
  EXPECT_EQ(status(), TunnelStatus{});
  advance(600'000);
  EXPECT_EQ(start_lines().size(), 1u);
  state_->set_token("again");
  tick();
  ASSERT_TRUE(wait_starts(2));
  EXPECT_EQ(token_of(1), "again");
}

TEST_F(TunnelSupervisor, QuickExitsBackOffAndDropTheFlagsAHealthyRunResetsBoth) {
  set_mode("exit 1");
  run({}, "token");
  const std::uint64_t delays[] = {10, 20, 40};
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(wait_starts(i + 1));
    EXPECT_EQ(args_of(i), kAllFlags) << "start " << i;
    wait_exited(pid_of(i));
    tick();  // the exit is seen
    EXPECT_EQ(status(), exited("exit code: 1", delays[i]));
    EXPECT_EQ(logs_.count(fmt::format("cloudflared 가 멈췄다(exit code: 1). {}초 뒤 다시 띄운다", delays[i])), 1u);
    if (i == 2) set_mode("run");
    advance(static_cast<std::int64_t>(delays[i]) * 1000 - tick_ms);
    EXPECT_EQ(start_lines().size(), i + 1) << "started before its delay";
    tick();
  }
  // three failures in a row: the fourth start goes without the post-quantum flags
  ASSERT_TRUE(wait_starts(4));
  EXPECT_EQ(args_of(3), kNoFlags);
  EXPECT_EQ(status(), running_status(false));

  // it runs for more than a minute, then dies: a healthy run, so the count is back at 1
  advance(60'000);
  ::kill(pid_of(3), SIGKILL);
  wait_exited(pid_of(3));
  tick();
  EXPECT_EQ(status(), exited("signal: 9", 10));
  advance(10'000);
  ASSERT_TRUE(wait_starts(5));
  EXPECT_EQ(args_of(4), kAllFlags);
}

TEST_F(TunnelSupervisor, PostQuantumSwitchedOffNeverGivesTheFlags) {
  run({{"TAVREL_TUNNEL_PQ", "Off"}}, "token");
  ASSERT_TRUE(wait_starts(1));
  EXPECT_EQ(args_of(0), kNoFlags);
  EXPECT_EQ(status(), running_status(false));
}

TEST_F(TunnelSupervisor, AMissingProgramIsReportedEveryMinuteNotEveryTick) {
  run({{"TAVREL_CLOUDFLARED", (dir_ / "absent").string()}, {"PATH", (dir_ / "empty").string()}}, "token");
  const TunnelStatus not_found{
      false, "cloudflared 를 찾지 못했다. 설치 스크립트를 다시 돌리거나 TAVREL_CLOUDFLARED 로 자리를 알려 주세요", {}, {}, {}};
  EXPECT_EQ(status(), not_found);
  EXPECT_EQ(state_->published(), 1u);
  for (int i = 0; i < 11; ++i) tick();
  EXPECT_EQ(state_->published(), 1u);
  tick();
  EXPECT_EQ(state_->published(), 2u);
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(TunnelSupervisor, AStartFailureCountsAsAFailureWithoutRetryInTheStatus) {
  const fs::path plain = dir_ / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  run({{"TAVREL_CLOUDFLARED", plain.string()}}, "token");
  EXPECT_EQ(status(), (TunnelStatus{false, "cloudflared 를 띄우지 못했다: Permission denied", {}, {}, {}}));
  EXPECT_EQ(state_->published(), 1u);
  tick();
  EXPECT_EQ(state_->published(), 1u);  // restart_delay(1) = 10 s
  tick();
  EXPECT_EQ(state_->published(), 2u);
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_EQ(state_->published(), 2u);  // restart_delay(2) = 20 s
  tick();
  EXPECT_EQ(state_->published(), 3u);
}

TEST_F(TunnelSupervisor, SweepsTheOldPidFileAndNeverAdoptsAProcess) {
  std::ofstream(dir_ / "cloudflared.pid") << "4242 cloudflared";
  run({}, std::nullopt);
  EXPECT_FALSE(fs::exists(dir_ / "cloudflared.pid"));
}

}  // namespace
}  // namespace tavrel::adapters::hub_tunnel
