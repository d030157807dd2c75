#pragma once
// The portable host probe: memory, swap, processor and disk figures and the process table read from the
// system's own information files (/proc on Linux) and statvfs, and the status made of them. One process-wide
// reader object keeps the previous processor reading, so the busy share is measured between two refreshes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/host/status.hpp"

namespace tavrel::adapters::host_probe_portable {

// How long the first sampling waits between its two processor readings.
inline constexpr std::chrono::milliseconds kFirstSampleSettle{250};

struct DiskRecord {
  std::string mount;
  std::string name;  // the device
  std::uint64_t total = 0;      // bytes
  std::uint64_t available = 0;  // bytes
  bool operator==(const DiskRecord&) const = default;
};

struct SystemSample {
  std::uint64_t mem_total = 0;  // bytes
  std::uint64_t mem_available = 0;
  std::uint64_t swap_total = 0;
  std::uint64_t swap_used = 0;
  std::optional<float> cpu_usage;  // busy percent since the previous refresh
  std::uint64_t cores = 0;
  std::vector<DiskRecord> disks;
};

// ---- readers of the information files (pure) ----

struct MemInfo {
  std::uint64_t total = 0;  // bytes
  std::uint64_t available = 0;
  std::uint64_t swap_total = 0;
  std::uint64_t swap_free = 0;
};
// MemTotal, MemAvailable, SwapTotal and SwapFree of /proc/meminfo (kB lines); 0 for a missing line.
MemInfo parse_meminfo(std::string_view text);

struct CpuTicks {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;  // idle + iowait
};
// The "cpu" line of /proc/stat; none without one.
std::optional<CpuTicks> parse_cpu_line(std::string_view stat);
// The busy share between two readings in percent; none when no time passed.
std::optional<float> busy_share(const CpuTicks& before, const CpuTicks& after);

struct MountLine {
  std::string device;
  std::string mount;
  std::string type;
  bool operator==(const MountLine&) const = default;
};
// The lines of /proc/self/mounts with their octal escapes ("\040") decoded, pseudo file systems left out.
std::vector<MountLine> parse_mounts(std::string_view text);
// True for file systems that hold no disk space of their own (proc, sysfs, tmpfs, cgroup ...).
bool is_pseudo_fs(std::string_view type);

// The program name of a process: its comm, or, when comm is cut at 15 bytes, the last part of the command
// line's first word when that continues the comm.
std::string process_name(std::string_view comm, std::string_view cmdline);

// ---- the status ----

// The name without a final ".exe" (any case), trimmed; none when nothing remains.
std::optional<std::string> strip_exe(std::string_view name);
// round(part ÷ whole × 100), at most 100; 0 when the whole is 0.
std::int64_t percent(std::uint64_t part, std::uint64_t whole);
// True when the path lies on the mount point (compared by their normalised keys; "/" holds every path).
bool path_within(std::string_view mount, std::string_view path);
// The status of a sample, the main disk being the one that holds the data folder. Without `os`.
host::HostStatus status(const SystemSample& sample, std::string_view data_dir);

// ---- the reader ----

class SystemInfo {
 public:
  explicit SystemInfo(std::filesystem::path proc_root = "/proc",
                      std::chrono::milliseconds settle = kFirstSampleSettle);
  // Memory, swap, processor and disks. The first refresh of this object waits `settle` and reads the processor
  // a second time. Blocks: call it on the blocking pool.
  SystemSample sample();
  // The programs grouped by name, the `top` largest. Blocks.
  host::ProcList procs(std::size_t top);

 private:
  MemInfo read_memory() const;
  std::optional<CpuTicks> read_cpu() const;
  std::vector<DiskRecord> read_disks() const;

  std::mutex mutex_;
  std::filesystem::path root_;
  std::chrono::milliseconds settle_;
  bool refreshed_ = false;
  std::optional<CpuTicks> last_cpu_;
};

}  // namespace tavrel::adapters::host_probe_portable
