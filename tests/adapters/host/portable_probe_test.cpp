#include "adapters/host/portable_probe.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <limits>

#include "support/temp_dir.hpp"

namespace tavrel::adapters::host_probe_portable {
namespace {

using testing::TempDir;
using testing::write_file;

constexpr std::uint64_t GiB = 1ull << 30;

SystemSample with_disks(std::vector<DiskRecord> disks) {
  SystemSample s;
  s.disks = std::move(disks);
  return s;
}

std::vector<std::string> mounts(const host::HostStatus& st) {
  std::vector<std::string> out;
  if (st.disks) {
    for (const auto& d : *st.disks) out.push_back(d.mount);
  }
  return out;
}

TEST(PortableReaders, MeminfoCpuAndMounts) {
  auto mem = parse_meminfo("MemTotal:       16384000 kB\nMemFree: 1 kB\nMemAvailable:    8192000 kB\n"
                           "SwapTotal:       2097152 kB\nSwapFree:        1048576 kB\n");
  EXPECT_EQ(mem.total, 16384000ull * 1024);
  EXPECT_EQ(mem.available, 8192000ull * 1024);
  EXPECT_EQ(mem.swap_total - mem.swap_free, 1048576ull * 1024);

  // user nice system idle iowait irq softirq steal: iowait counts as idle
  auto a = parse_cpu_line("cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 1 1 1\n");
  auto b = parse_cpu_line("intr 5\ncpu  150 0 150 800 150 0 0 0 0 0\n");
  ASSERT_TRUE(a && b);
  EXPECT_FLOAT_EQ(*busy_share(*a, *b), 40.0f);
  EXPECT_EQ(busy_share(*a, *a), std::nullopt);
  EXPECT_EQ(parse_cpu_line("cpu0 1 2 3 4\n"), std::nullopt);

  auto m = parse_mounts("proc /proc proc rw 0 0\n/dev/sda1 / ext4 rw 0 0\ntmpfs /run tmpfs rw 0 0\n"
                        "/dev/sdb1 /media/My\\040Disk vfat rw 0 0\ncgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n"
                        "overlay /var/lib/x overlay rw 0 0\n");
  EXPECT_EQ(m, (std::vector<MountLine>{{"/dev/sda1", "/", "ext4"},
                                       {"/dev/sdb1", "/media/My Disk", "vfat"},
                                       {"overlay", "/var/lib/x", "overlay"}}));
}

TEST(PortableReaders, ProcessNamesAndExeEndings) {
  struct Case {
    std::string comm, cmdline, want;
  };
  const std::vector<Case> cases = {
      {"bash\n", std::string("/bin/bash\0-l\0", 12), "bash"},
      {"test_adapters_l\n", std::string("/work/build/tests/test_adapters_long\0--x\0", 41), "test_adapters_long"},
      {"kworker/0:1H-ev\n", "", "kworker/0:1H-ev"},                       // kernel threads have no command line
      {"postgres: walwr\n", "postgres: walwriter", "postgres: walwr"},  // a rewritten title is not the name
  };
  for (const auto& c : cases) EXPECT_EQ(process_name(c.comm, c.cmdline), c.want) << c.comm;

  EXPECT_EQ(strip_exe(" Chrome.EXE "), std::optional<std::string>("Chrome"));
  EXPECT_EQ(strip_exe("a.exe"), std::optional<std::string>("a"));
  EXPECT_EQ(strip_exe(".exe"), std::nullopt);
  EXPECT_EQ(strip_exe("  "), std::nullopt);
  EXPECT_EQ(strip_exe("exe"), std::optional<std::string>("exe"));
}

TEST(PortableStatus, PathWithinComparesNormalisedKeys) {
  struct Case {
    std::string mount, path;
    bool within;
  };
  const std::vector<Case> cases = {
      {"/", "/home/me/.tavrel", true},
      {"/home", "/home/me", true},
      {"/home/", "/home", true},
      {"/home", "/homework", false},
      {"C:\\", "c:\\Users\\me\\.tavrel", true},
      {"D:\\", "C:\\Users\\me", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_within(c.mount, c.path), c.within) << c.mount << " " << c.path;
  EXPECT_EQ(percent(1, 3), 33);
  EXPECT_EQ(percent(5, 0), 0);
  EXPECT_EQ(percent(7, 5), 100);
}

TEST(PortableStatus, MemorySwapAndProcessorFigures) {
  SystemSample s;
  s.mem_total = 16ull * GiB;
  s.mem_available = 4ull * GiB;
  s.swap_total = 2ull * GiB;
  s.swap_used = 512ull << 20;
  s.cpu_usage = 12.5f;
  s.cores = 8;
  auto st = status(s, "/data");
  EXPECT_EQ(st.mem_total_mb, 16384);
  EXPECT_EQ(st.mem_used_mb, 12288);
  EXPECT_EQ(st.mem_free_mb, 4096);
  EXPECT_EQ(st.mem_used_pct, 75);
  EXPECT_EQ(st.swap_used_mb, 512);
  EXPECT_EQ(st.swap_total_mb, 2048);
  EXPECT_EQ(st.cpu_pct, 13);
  EXPECT_EQ(st.cpu_cores, 8);
  EXPECT_FALSE(st.load1 || st.mem_app_mb || st.disk_mount || st.os);

  auto empty = status(SystemSample{}, "/data");
  EXPECT_EQ(empty, host::HostStatus{});
  s.cpu_usage = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(status(s, "/").cpu_pct, std::nullopt);
}

TEST(PortableStatus, MainDiskAndDiskList) {
  // One disk: its figures, no list.
  auto one = status(with_disks({{"/", "/dev/vda", 100 * GiB, 25 * GiB}}), "/home/me/.tavrel");
  EXPECT_EQ(one.disk_mount, std::optional<std::string>("/"));
  EXPECT_EQ(one.disk_total_gb, 100);
  EXPECT_EQ(one.disk_free_gb, 25);
  EXPECT_EQ(one.disk_used_pct, 75);
  EXPECT_EQ(one.disks, std::nullopt);

  // A volume of the same name as "/" is dropped (the shorter key stays); nameless disks are all kept.
  auto same = status(with_disks({{"/System/Volumes/Data", "Macintosh HD", 500 * GiB, 100 * GiB},
                                 {"/", "Macintosh HD", 500 * GiB, 100 * GiB},
                                 {"/b", "", 1 * GiB, 0},
                                 {"/a", "", 2 * GiB, 0}}),
                     "/Users/me/.tavrel");
  EXPECT_EQ(mounts(same), (std::vector<std::string>{"/", "/a", "/b"}));
  EXPECT_EQ(same.disk_mount, std::optional<std::string>("/"));

  // The deepest mount holding the data folder is the main one.
  auto nested = status(with_disks({{"/", "/dev/a", 10 * GiB, 5 * GiB}, {"/home", "/dev/b", 1 * GiB, 0}}), "/home/me");
  EXPECT_EQ(nested.disk_mount, std::optional<std::string>("/home"));
  EXPECT_EQ(nested.disk_used_pct, 100);

  // Drive letters: the data folder's drive, or the largest disk when none holds it.
  std::vector<DiskRecord> drives = {{"D:\\", "Data", 900 * GiB, 0}, {"C:\\", "System", 200 * GiB, 0}};
  EXPECT_EQ(status(with_disks(drives), "C:\\Users\\me\\.tavrel").disk_mount, std::optional<std::string>("C:\\"));
  EXPECT_EQ(status(with_disks(drives), "E:\\x").disk_mount, std::optional<std::string>("D:\\"));

  // A disk of size 0.
  auto zero = status(with_disks({{"/", "a", 0, 0}, {"/z", "b", 0, 0}}), "/x");
  ASSERT_TRUE(zero.disks);
  EXPECT_EQ((*zero.disks)[1].used_pct, 0);
}

// A small /proc: memory, processor counters, one real mount and three processes.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "meminfo", "MemTotal: 16777216 kB\nMemAvailable: 8388608 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
    write_file(dir_ / "stat", "cpu  100 0 100 800 0 0 0 0 0 0\n");
    std::filesystem::create_directories(dir_ / "self");
    write_file(dir_ / "self" / "mounts", "/dev/root / ext4 rw 0 0\nproc /proc proc rw 0 0\n");
    process("1", "init\n", "/sbin/init", "100 256 0");
    process("20", "worker\n", "worker", "100 512 0");
    process("21", "worker\n", "worker", "100 512 0");
    process("self", "x\n", "x", "1 1 1");  // not a process id
  }
  void process(const std::string& pid, const std::string& comm, const std::string& cmdline, const std::string& statm) {
    std::filesystem::create_directories(dir_ / pid);
    write_file(dir_ / pid / "comm", comm);
    write_file(dir_ / pid / "cmdline", cmdline);
    write_file(dir_ / pid / "statm", statm);
  }
  TempDir dir_;
};

TEST_F(FakeProc, SamplesMeasureTheProcessorBetweenRefreshes) {
  SystemInfo info(dir_.path(), std::chrono::milliseconds(0));
  auto first = info.sample();
  EXPECT_EQ(first.mem_total, 16ull * GiB);
  EXPECT_EQ(first.cpu_usage, std::nullopt);  // the counters did not move during the settle
  ASSERT_EQ(first.disks.size(), 1u);
  EXPECT_EQ(first.disks[0].name, "/dev/root");
  EXPECT_GT(first.disks[0].total, 0u);
  write_file(dir_ / "stat", "cpu  175 0 125 900 0 0 0 0 0 0\n");
  EXPECT_FLOAT_EQ(info.sample().cpu_usage.value_or(-1), 50.0f);
}

TEST_F(FakeProc, ProcessesAreGroupedByName) {
  SystemInfo info(dir_.path(), std::chrono::milliseconds(0));
  auto list = info.procs(15);
  const auto page_kb = static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE) / 1024);
  ASSERT_EQ(list.procs.size(), 2u);
  EXPECT_EQ(list.procs[0].name, "worker");
  EXPECT_EQ(list.procs[0].mem_mb, 1024 * page_kb / 1024);
  EXPECT_EQ(list.procs[1].name, "init");
  EXPECT_EQ(list.mem_total_mb, 16384);
  // The process list made the first refresh: the next sampling measures against it and does not settle.
  write_file(dir_ / "stat", "cpu  200 0 100 900 0 0 0 0 0 0\n");
  EXPECT_FLOAT_EQ(info.sample().cpu_usage.value_or(-1), 50.0f);
}

}  // namespace
}  // namespace tavrel::adapters::host_probe_portable
