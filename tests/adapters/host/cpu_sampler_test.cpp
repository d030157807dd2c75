#include "adapters/host/cpu_sampler.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <exception>
#include <future>
#include <sstream>

#include <boost/asio/co_spawn.hpp>

#include "adapters/host/access.hpp"
#include "adapters/host/mac_probe.hpp"
#include "support/async/async_clock.hpp"
#include "support/loop_thread.hpp"
#include "support/process_watch.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::adapters::host_probe_mac {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::eventually;
using testing::read_file;
using testing::TempDir;

constexpr std::int64_t kLimitMs = 10'000;
const std::string kSamplerLine = "CPU usage: 30.00% user, 10.00% sys, 60.00% idle";

TEST(MacStatusScript, FullAndShortFormsByteForByte) {
  const host::HostTools tools;
  EXPECT_EQ(status_script(tools, CpuSource::script),
            "/usr/sbin/sysctl -n hw.memsize; echo ---; vm_stat; echo ---; df -k /System/Volumes/Data | tail -1; "
            "echo ---; /usr/sbin/sysctl -n vm.swapusage; echo ---; /usr/bin/top -l 2 -n 0 -s 1 | grep 'CPU usage' | "
            "tail -1; echo ---; /usr/sbin/sysctl -n hw.ncpu; /usr/sbin/sysctl -n vm.loadavg");
  EXPECT_EQ(status_script(tools, CpuSource::sampler),
            "/usr/sbin/sysctl -n hw.memsize; echo ---; vm_stat; echo ---; df -k /System/Volumes/Data | tail -1; "
            "echo ---; /usr/sbin/sysctl -n vm.swapusage; echo ---; echo ---; /usr/sbin/sysctl -n hw.ncpu; "
            "/usr/sbin/sysctl -n vm.loadavg");
}

// A fake `top` and `sysctl` in a temporary folder, the host object on a manual monotonic clock, and a loop that
// runs the status runs and the sampler. The fake `top` notes every run's arguments. Run by the status script
// ("-l 2 …") it prints one sample of 90% idle; run by the sampler ("-l 0 …") it prints a first sample of 0% idle
// and then, as TOP_MODE says: "stream" a sample of 60% idle (ending "\r\n") every 50 ms, "once" one such sample
// and then nothing, "silent" nothing at all.
class CpuSamplerRun : public ::testing::Test {
 protected:
  void start(const std::string& mode, host::HostLimits limits = {}) {
    const fs::path top = dir_.path() / "top", sysctl = dir_.path() / "sysctl";
    testing::write_file(top, "#!/bin/sh\n"
                             "echo \"$*\" >> '" + runs_file().string() + "'\n"
                             "if [ \"$2\" = 2 ]; then\n"
                             "  echo 'Processes: 1 total'\n"
                             "  echo 'CPU usage: 5.00% user, 5.00% sys, 90.00% idle'\n"
                             "  exit 0\n"
                             "fi\n"
                             "echo $$ > '" + pid_file().string() + ".tmp'\n"
                             "mv '" + pid_file().string() + ".tmp' '" + pid_file().string() + "'\n"
                             "echo 'Processes: 1 total'\n"
                             "echo 'CPU usage: 50.00% user, 50.00% sys, 0.00% idle'\n"
                             "case \"$TOP_MODE\" in\n"
                             "  silent) exec sleep 30 ;;\n"
                             "  once) echo '" + kSamplerLine + "'; exec sleep 30 ;;\n"
                             "esac\n"
                             "while :; do\n"
                             "  echo 'Load Avg: 1.0'\n"
                             "  printf '%s\\r\\n' '" + kSamplerLine + "'\n"
                             "  sleep 0.05\n"
                             "done\n");
    testing::write_file(sysctl, "#!/bin/sh\ncase \"$2\" in hw.ncpu) echo 4 ;; vm.loadavg) echo '{ 0.50 0.40 0.30 }' ;; esac\n");
    ::chmod(top.c_str(), 0755);
    ::chmod(sysctl.c_str(), 0755);
    host::HostAccessOptions options;
    options.tools.top = top.string();
    options.tools.sysctl = sysctl.string();
    options.tools.child_env = {{"TOP_MODE", mode}};
    options.limits = limits;
    options.monotonic = clock_;
    access_ = std::make_unique<host::HostAccess>(std::move(options));
  }

  ~CpuSamplerRun() override {
    if (access_) {
      access_->stop();
      EXPECT_TRUE(eventually([&] { return !sampler().running(); }));
    }
    loop_.stop();
  }

  CpuSampler& sampler() { return access_->cpu_sampler(); }
  fs::path runs_file() const { return dir_.path() / "top-runs"; }
  fs::path pid_file() const { return dir_.path() / "top-pid"; }

  // One status run on the loop.
  host::HostStatus status() {
    std::promise<host::HostStatus> done;
    auto result = done.get_future();
    asio::co_spawn(loop_.io(), host_probe_mac::status(access_->tools(), kLimitMs, sampler()),
                   [&done](std::exception_ptr e, host::HostStatus s) {
                     if (e) done.set_exception(e);
                     else done.set_value(std::move(s));
                   });
    return result.get();
  }

  // The runs of the fake `top` so far: (status script runs, sampler runs).
  std::pair<int, int> top_runs() const {
    std::pair<int, int> out;
    std::istringstream in(fs::exists(runs_file()) ? read_file(runs_file()) : "");
    for (std::string line; std::getline(in, line);) {
      if (line == "-l 2 -n 0 -s 1") ++out.first;
      else if (line == "-l 0 -n 0 -s 5") ++out.second;
      else ADD_FAILURE() << "top ran with " << line;
    }
    return out;
  }

  // The pid of the sampler's `top` once it has started.
  int sampler_top_pid() {
    EXPECT_TRUE(eventually([&] { return fs::exists(pid_file()); }));
    return std::stoi(read_file(pid_file()));
  }

  // Gone and reaped (no zombie left behind).
  static bool reaped(int pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

  TempDir dir_;
  std::shared_ptr<async::ManualClock> clock_ = std::make_shared<async::ManualClock>();
  testing::LoopThread loop_;
  std::unique_ptr<host::HostAccess> access_;
};

TEST_F(CpuSamplerRun, FirstStatusRunsTheFullScriptThenTheSamplersLineStandsIn) {
  start("stream");
  const auto first = status();
  EXPECT_EQ(first.cpu_pct, 10);  // the script's own `top`
  EXPECT_EQ(first.cpu_cores, 4);
  EXPECT_TRUE(sampler().running());

  // The sampler's first sample (0% idle) is dropped; the next ones are stored without their "\r".
  std::optional<std::string> line;
  ASSERT_TRUE(eventually([&] { return (line = sampler().recent_cpu_line()).has_value(); }));
  EXPECT_EQ(*line, kSamplerLine);

  const auto second = status();
  EXPECT_EQ(second.cpu_pct, 40);  // the sampler's line
  EXPECT_EQ(second.cpu_cores, 4);
  EXPECT_EQ(second.load1, 0.5);
  EXPECT_EQ(top_runs(), std::make_pair(1, 1));  // the short script ran no `top`; one sampler serves both runs
}

TEST_F(CpuSamplerRun, AStoredLineServesForLessThanFifteenSeconds) {
  start("once");
  status();
  std::optional<std::string> line;
  ASSERT_TRUE(eventually([&] { return (line = sampler().recent_cpu_line()).has_value(); }));
  clock_->advance(14'999);
  EXPECT_EQ(sampler().recent_cpu_line(), kSamplerLine);
  clock_->advance(1);
  EXPECT_EQ(sampler().recent_cpu_line(), std::nullopt);
  EXPECT_EQ(status().cpu_pct, 10);  // the full script again
  EXPECT_EQ(top_runs(), std::make_pair(2, 1));
}

TEST_F(CpuSamplerRun, WithoutDemandTheSamplerEndsAndItsTopIsGone) {
  start("stream");
  status();
  const int pid = sampler_top_pid();
  ASSERT_TRUE(eventually([&] { return sampler().recent_cpu_line().has_value(); }));
  EXPECT_TRUE(sampler().running());

  clock_->advance(60'001);  // the next stored line finds the last demand too old
  EXPECT_TRUE(eventually([&] { return !sampler().running(); }));
  EXPECT_TRUE(eventually([&] { return reaped(pid); }));

  // The line stored as it ended still serves; the next run starts a new sampler.
  fs::remove(pid_file());
  EXPECT_EQ(status().cpu_pct, 40);
  EXPECT_TRUE(sampler().running());
  EXPECT_NE(sampler_top_pid(), pid);
  EXPECT_EQ(top_runs(), std::make_pair(1, 2));
}

TEST_F(CpuSamplerRun, AStopEndsTheSamplerAndReapsItsTopAndStartsNoOther) {
  start("stream");
  status();
  const int pid = sampler_top_pid();
  access_->stop();
  EXPECT_TRUE(eventually([&] { return !sampler().running(); }));
  EXPECT_TRUE(eventually([&] { return reaped(pid); }));
  status();
  EXPECT_FALSE(sampler().running());
  EXPECT_EQ(top_runs().second, 1);
}

TEST_F(CpuSamplerRun, ATopThatPrintsNothingLeavesTheFullScriptInUse) {
  host::HostLimits limits;
  limits.sampler_read_ms = 200;
  start("silent", limits);
  EXPECT_EQ(status().cpu_pct, 10);
  const int pid = sampler_top_pid();
  // No line within the read limit: the sampler ends and its `top` is killed.
  EXPECT_TRUE(eventually([&] { return !sampler().running(); }));
  EXPECT_TRUE(eventually([&] { return reaped(pid); }));
  EXPECT_EQ(sampler().recent_cpu_line(), std::nullopt);
  EXPECT_EQ(status().cpu_pct, 10);
  EXPECT_TRUE(eventually([&] { return top_runs() == std::make_pair(2, 2); }));  // and a new sampler was tried
}

TEST_F(CpuSamplerRun, ATopThatCannotStartClearsTheFlagAndIsTriedAgain) {
  start("stream");
  const fs::path top = dir_.path() / "top", away = dir_.path() / "top.away";
  fs::rename(top, away);
  EXPECT_EQ(status().cpu_pct, std::nullopt);
  EXPECT_TRUE(eventually([&] { return !sampler().running(); }));
  fs::rename(away, top);
  EXPECT_EQ(status().cpu_pct, 10);
  sampler_top_pid();
  EXPECT_TRUE(sampler().running());
}

}  // namespace
}  // namespace tavrel::adapters::host_probe_mac
