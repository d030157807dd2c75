#include "adapters/programs/site_check_timer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "support/env_table.hpp"
#include "support/log_capture.hpp"
#include "support/loop_thread.hpp"
#include "support/process_watch.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::adapters::site_check_timer {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::env_table;
using tavrel::testing::eventually;
using tavrel::testing::process_alive;
using tavrel::testing::read_file;

TEST(SiteCheckSwitch, OnlyExactlyOneOnOrTrue) {
  const std::pair<const char*, bool> cases[] = {{"1", true},     {"on", true},   {" on ", true}, {"true", true},
                                                {"\ttrue\n", true}, {"TRUE", false}, {"On", false},  {"yes", false},
                                                {"2", false},    {"", false},    {"off", false}};
  for (auto [value, on] : cases) {
    EXPECT_EQ(switched_on(env_table({{"TAVREL_SITE_CHECK", value}})), on) << '"' << value << '"';
  }
  EXPECT_FALSE(switched_on(env_table({})));
  EXPECT_TRUE(switched_on(env_table({{"CORVESSA_SITE_CHECK", "1"}})));
}

TEST(SiteCheckStart, SwitchedOffStartsNothingAndLogsNothing) {
  testing::LogCapture logs;
  ::unsetenv("TAVREL_SITE_CHECK");
  ::setenv("CORVESSA_SITE_CHECK", "TRUE", 1);
  boost::asio::io_context io;
  start(io.get_executor());
  EXPECT_EQ(io.poll(), 0u);
  EXPECT_TRUE(logs.lines().empty());
  ::unsetenv("CORVESSA_SITE_CHECK");
}

class SiteCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(record_);
    ::setenv("FAKE_KEL_DIR", record_.c_str(), 1);
  }
  void TearDown() override { loop_.stop(); }

  fs::path file(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p;
  }
  std::vector<std::string> runs() {
    std::vector<std::string> out;
    std::istringstream in(read_file(record_ / "runs"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void set_mode(std::string_view mode) { std::ofstream(record_ / "mode") << mode; }

  // Starts the loop with the fake found on PATH under its bare name.
  void run_loop(fs::path companion = fs::path(std::string(companion_name)),
                std::string path = TAVREL_TEST_FAKES) {
    loop_.spawn(run(std::move(companion), std::nullopt, clock_, Timings{}, env_table({{"PATH", std::move(path)}})));
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
  }
  void advance(std::int64_t ms) { clock_->advance(ms); }

  tavrel::testing::TempDir temp_;
  const fs::path dir_ = temp_.path();
  const fs::path record_ = dir_ / "record";
  std::shared_ptr<async::ManualClock> clock_ = std::make_shared<async::ManualClock>();
  testing::LogCapture logs_;
  testing::LoopThread loop_;
};

TEST_F(SiteCheck, CompanionIsTakenFromTheBinFolderBesideTheProgramsFolder) {
  const fs::path exe = dir_ / "app" / "tavrel";
  const fs::path bare(std::string{companion_name});
  EXPECT_EQ(companion_path(std::nullopt), bare);
  EXPECT_EQ(companion_path(exe), bare);  // no <dir>/bin/kel yet
  const fs::path preferred = file(dir_ / "bin" / bare);
  EXPECT_EQ(companion_path(exe), preferred);
  EXPECT_EQ(companion_path(fs::path("tavrel")), bare);  // fewer than two levels
  EXPECT_EQ(companion_path(fs::path("/tavrel")), bare);
  fs::create_directories(dir_ / "other" / "bin" / bare);  // a folder is not the companion
  EXPECT_EQ(companion_path(dir_ / "other" / "x" / "tavrel"), bare);
}

TEST_F(SiteCheck, ABareNameIsLookedUpBesideTheProgramThenOnPath) {
  const fs::path bare(std::string{companion_name});
  const auto env = env_table({{"PATH", TAVREL_TEST_FAKES}});
  EXPECT_EQ(resolve_companion(bare, std::nullopt, env), fs::path(TAVREL_TEST_FAKES) / bare);
  const fs::path exe = dir_ / "app" / "tavrel";
  const fs::path beside = file(exe.parent_path() / bare);
  EXPECT_EQ(resolve_companion(bare, exe, env), beside);
  EXPECT_EQ(resolve_companion(bare, std::nullopt, env_table({})), std::nullopt);
  EXPECT_EQ(resolve_companion(dir_ / "given" / bare, exe, env), dir_ / "given" / bare);
}

TEST_F(SiteCheck, RunsTwoMinutesAfterStartThenAnHourAfterEachRunLogsTheCode) {
  set_mode("exit 3");
  run_loop();
  advance(first_delay_ms - 1);
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_TRUE(runs().empty());

  advance(1);
  ASSERT_TRUE(eventually([&] { return logs_.count("현장 점검을 돌렸다") == 1; }));
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_NE(runs()[0].find(" site check --fix --quiet"), std::string::npos) << runs()[0];
  EXPECT_NE(logs_.matching("현장 점검을 돌렸다")[0].find("code=3"), std::string::npos);
  EXPECT_EQ(logs_.count(" WARN "), 0u);

  ASSERT_TRUE(clock_->wait_for_sleepers(1));  // the hour's pause
  advance(period_ms - 1);
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_EQ(runs().size(), 1u);
  set_mode("exit 0");
  advance(1);
  ASSERT_TRUE(eventually([&] { return logs_.count("현장 점검을 돌렸다") == 2; }));
  EXPECT_EQ(runs().size(), 2u);
  EXPECT_NE(logs_.matching("현장 점검을 돌렸다")[1].find("code=0"), std::string::npos);
}

TEST_F(SiteCheck, AHangingRunIsKilledAtFifteenMinutes) {
  set_mode("hang");
  run_loop();
  advance(first_delay_ms);
  ASSERT_TRUE(eventually([&] { return runs().size() == 1; }));
  const pid_t pid = std::stoi(runs()[0]);
  ASSERT_TRUE(clock_->wait_for_sleepers(1));  // the run's time limit
  advance(run_limit_ms - 1);
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_TRUE(process_alive(pid));
  advance(1);
  ASSERT_TRUE(eventually([&] { return logs_.count("현장 점검이 15분을 넘겨 멈췄다") == 1; }));
  EXPECT_FALSE(process_alive(pid));
  EXPECT_EQ(logs_.count("현장 점검을 돌렸다"), 0u);

  // the next run comes an hour after this one was stopped
  set_mode("exit 0");
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  advance(period_ms);
  ASSERT_TRUE(eventually([&] { return logs_.count("현장 점검을 돌렸다") == 1; }));
}

TEST_F(SiteCheck, AMissingCompanionIsReportedAtEachRunTime) {
  run_loop(fs::path(std::string(companion_name)), (dir_ / "empty").string());
  advance(first_delay_ms);
  ASSERT_TRUE(eventually([&] { return logs_.count("현장 점검을 못 띄웠다: No such file or directory") == 1; }));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  advance(period_ms - 1);
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_EQ(logs_.count("현장 점검을 못 띄웠다"), 1u);
  advance(1);
  ASSERT_TRUE(eventually([&] { return logs_.count("현장 점검을 못 띄웠다") == 2; }));
  EXPECT_FALSE(loop_.ended());
}

TEST_F(SiteCheck, ACompanionThatCannotBeStartedIsReportedWithTheSystemText) {
  const fs::path plain = file(dir_ / "bin" / "kel");  // exists but may not be run
  run_loop(plain);
  advance(first_delay_ms);
  ASSERT_TRUE(eventually([&] { return logs_.count("현장 점검을 못 띄웠다: Permission denied") == 1; }));
}

}  // namespace
}  // namespace tavrel::adapters::site_check_timer
