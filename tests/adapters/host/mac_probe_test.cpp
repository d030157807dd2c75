#include "adapters/host/mac_probe.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/async/async_clock.hpp"
#include "support/process_watch.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::adapters::host_probe_mac {
namespace {

using testing::run_coro;
using testing::TempDir;

const std::string kVmStat =
    "Mach Virtual Memory Statistics: (page size of 16384 bytes)\n"
    "Pages free:                               10000.\n"
    "Pages active:                            200000.\n"
    "Pages inactive:                          190000.\n"
    "Pages speculative:                         5000.\n"
    "Pages wired down:                        100000.\n"
    "Pages purgeable:                           3000.\n"
    "File-backed pages:                       150000.\n"
    "Anonymous pages:                         245000.\n"
    "Pages occupied by compressor:             80000.\n";
const std::string kMemsize = "17179869184\n";
const std::string kSwap = "total = 2048.00M  used = 1093.25M  free = 954.75M  (encrypted)";
const std::string kCpu = "CPU usage: 5.12% user, 10.25% sys, 84.62% idle";
const std::string kCores = "8\n{ 1.93 2.10 2.25 }\n";
const std::string kDf = "/dev/disk3s5 971350180 500000000 400000000 59% 1234567 4000000000 0% /System/Volumes/Data\n";

std::string without(std::string text, const std::string& label) {
  auto at = text.find(label);
  auto end = text.find('\n', at);
  return text.erase(at, end - at + 1);
}

TEST(MacProbe, PsLines) {
  using P = std::optional<std::pair<std::string, std::int64_t>>;
  struct Case {
    std::string line;
    P want;
  };
  const std::vector<Case> cases = {
      {"  123456 /Applications/Google Chrome.app/Contents/MacOS/Google Chrome --flag", P{{"Google Chrome", 123456}}},
      {"300 /Applications/Slack.app/Contents/Frameworks/Slack Helper (Renderer).app/Contents/MacOS/Slack Helper",
       P{{"Slack", 300}}},
      {"100 /usr/bin/open /Applications/Safari.app/", P{{"Safari", 100}}},
      {"2048 -zsh", P{{"zsh", 2048}}},
      {"4096 /usr/bin/python3 /tmp/script.py", P{{"python3", 4096}}},
      {"\t7\u3000/bin/ls", P{{"ls", 7}}},  // any Unicode white space separates
      {"abc /bin/x", std::nullopt},
      {"1234", std::nullopt},
      {"12 ", std::nullopt},
      {"12 ---", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ps_line(c.line), c.want) << c.line;
}

TEST(MacProbe, ProcessListOutput) {
  auto list = parse_procs_output("17179869184\n---\n 512000 /Applications/A.app/Contents/MacOS/A\n"
                                 "512000 /Applications/A.app/Contents/Frameworks/A Helper.app/x\r\nbad line\n"
                                 "1536 /bin/zsh\n",
                                 15);
  EXPECT_EQ(list.mem_total_mb, 16384);
  ASSERT_EQ(list.procs.size(), 2u);
  EXPECT_EQ(list.procs[0].name, "A");
  EXPECT_EQ(list.procs[0].mem_mb, 1000);
  EXPECT_DOUBLE_EQ(list.procs[0].mem_pct, 6.1);
  EXPECT_DOUBLE_EQ(list.procs[1].mem_pct, 0.0);
  auto unknown = parse_procs_output("x\n---\n2048 /bin/zsh\n", 15);
  EXPECT_EQ(unknown.mem_total_mb, std::nullopt);
  EXPECT_EQ(unknown.procs.size(), 1u);
}

TEST(MacProbe, VmStatAndSwapFigures) {
  EXPECT_EQ(vm_stat_pages(kVmStat, "Pages free"), std::optional<std::uint64_t>(10000));
  EXPECT_EQ(vm_stat_pages(kVmStat, "Pages wired down"), std::optional<std::uint64_t>(100000));
  EXPECT_EQ(vm_stat_pages(kVmStat, "Pages throttled"), std::nullopt);
  EXPECT_EQ(vm_stat_pages("Pages free: many.\n", "Pages free"), std::nullopt);
  struct Case {
    std::string text, label;
    std::optional<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {kSwap, "total", 2048},
      {kSwap, "used", 1093},
      {"total = 2048.00M  used = 1.50G  free = 0.50G", "used", 1536},
      {"total = 1T", "total", 1048576},
      {"total = 2048K", "total", 2},
      {"total = 7", "total", 7},
      {"total = M", "total", std::nullopt},
      {"total 2048.00M", "total", std::nullopt},
      {kSwap, "cached", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(swap_mb(c.text, c.label), c.want) << c.text << " / " << c.label;
}

TEST(MacProbe, StatusFromAllSections) {
  auto s = parse_status(kMemsize, kVmStat, kDf, kSwap, kCpu, kCores);
  EXPECT_EQ(s.mem_total_mb, 16384);
  EXPECT_EQ(s.mem_used_mb, 13838);  // 16384 − (free + purgeable + file-backed) pages
  EXPECT_EQ(s.mem_used_pct, 84);
  EXPECT_EQ(s.mem_free_mb, 2546);
  EXPECT_EQ(s.mem_app_mb, 3781);     // anonymous − purgeable
  EXPECT_EQ(s.mem_wired_mb, 1562);
  EXPECT_EQ(s.mem_compressed_mb, 1250);
  EXPECT_EQ(s.mem_cached_mb, 2390);
  EXPECT_EQ(s.swap_total_mb, 2048);
  EXPECT_EQ(s.swap_used_mb, 1093);
  EXPECT_EQ(s.cpu_pct, 15);
  EXPECT_EQ(s.cpu_cores, 8);
  EXPECT_EQ(s.load1, 1.93);
  EXPECT_EQ(s.disk_total_gb, 926);
  EXPECT_EQ(s.disk_free_gb, 381);
  EXPECT_EQ(s.disk_used_pct, 59);
  EXPECT_FALSE(s.disk_mount || s.disks || s.os);
}

TEST(MacProbe, MissingLinesLeaveOnlyTheirFigures) {
  struct Case {
    const char* name;
    std::string memsize, vm_stat;
    std::optional<std::int64_t> total, used, app, cached;
  };
  const std::vector<Case> cases = {
      {"no anonymous pages: active", kMemsize, without(kVmStat, "Anonymous pages"), 16384, 13838, 3125, 2390},
      {"no file-backed pages: inactive + speculative", kMemsize, without(kVmStat, "File-backed pages"), 16384, 13181,
       3781, 3046},
      {"no memory size: page sum", "", kVmStat, 9140, 6594, 3781, 2390},
      {"no memory size, no free pages", "", without(kVmStat, "Pages free"), std::nullopt, 6593, 3781, 2390},
  };
  for (const auto& c : cases) {
    auto s = parse_status(c.memsize, c.vm_stat, "", "", "", "");
    EXPECT_EQ(s.mem_total_mb, c.total) << c.name;
    EXPECT_EQ(s.mem_used_mb, c.used) << c.name;
    EXPECT_EQ(s.mem_app_mb, c.app) << c.name;
    EXPECT_EQ(s.mem_cached_mb, c.cached) << c.name;
    EXPECT_EQ(s.mem_used_pct.has_value(), c.total.has_value()) << c.name;
  }
  // Without "page size of " pages are 4096 bytes.
  auto small = parse_status("", "Pages wired down: 256.\nPages active: 256.\n", "", "", "", "");
  EXPECT_EQ(small.mem_used_mb, 2);
  EXPECT_EQ(small.mem_compressed_mb, 0);

  auto bare = parse_status("", "", "", "", "CPU usage: 5% user, 10% sys", "x\n1.5\n");
  EXPECT_EQ(bare.cpu_pct, std::nullopt);
  EXPECT_EQ(bare.cpu_cores, std::nullopt);
  EXPECT_EQ(bare.load1, 1.5);  // the second line gives the load whatever the first held
  EXPECT_EQ(bare.mem_compressed_mb, 0);
}

// A fake sysctl in a temporary folder: the status script runs it by path.
class MacScript : public ::testing::Test {
 protected:
  void make_sysctl(const std::string& body) {
    const auto path = dir_ / "sysctl";
    testing::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    tools_.sysctl = path.string();
    tools_.top = "/nonexistent/top";
  }
  // The processor sampler of a run: here it cannot start its `top`, so every run uses the full script.
  CpuSampler& sampler() {
    if (!sampler_) sampler_.emplace(tools_, std::make_shared<async::ManualClock>());
    return *sampler_;
  }
  TempDir dir_;
  host::HostTools tools_;
  std::optional<CpuSampler> sampler_;
};

TEST_F(MacScript, ReadsTheSectionsOfOneRun) {
  make_sysctl(R"(case "$2" in
  hw.memsize) echo 17179869184 ;;
  vm.swapusage) echo "total = 1024.00M  used = 512.00M  free = 512.00M" ;;
  hw.ncpu) echo 4 ;;
  vm.loadavg) echo "{ 0.50 0.40 0.30 }" ;;
esac
)");
  auto s = run_coro(status(tools_, 10'000, sampler()));
  EXPECT_EQ(s.mem_total_mb, 16384);
  EXPECT_EQ(s.swap_used_mb, 512);
  EXPECT_EQ(s.cpu_cores, 4);
  EXPECT_EQ(s.load1, 0.5);
  EXPECT_EQ(s.cpu_pct, std::nullopt);  // no top here
}

TEST_F(MacScript, ARunPastItsLimitGivesAnEmptyStatusAndIsKilled) {
  make_sysctl("echo $$ > '" + (dir_ / "pid").string() + "'\nexec sleep 30\n");
  auto s = run_coro(status(tools_, 300, sampler()));
  EXPECT_EQ(s, host::HostStatus{});
  const auto pid = std::stoi(testing::read_file(dir_ / "pid"));
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(pid); }));
}

}  // namespace
}  // namespace tavrel::adapters::host_probe_mac
