#include "adapters/host/portable_probe.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <thread>
#include <utility>

#include "support/core/file_read.hpp"
#include "support/core/settings.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::host_probe_portable {
namespace {

using host::kGiB;
using host::kMiB;

std::string read_whole(const std::filesystem::path& path) { return read_whole_file(path).value_or(std::string()); }

std::string_view next_line(std::string_view& text) {
  const auto nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  return line;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string decode_octal(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto d = field.substr(i + 1, 3);
      if (d.size() == 3 && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((d[0] - '0') * 64 + (d[1] - '0') * 8 + (d[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

std::int64_t as_i64(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
}

// How a disk enters the answer.
host::DiskEntry entry_of(const DiskRecord& d) {
  const std::uint64_t used = d.total > d.available ? d.total - d.available : 0;
  return {d.mount, as_i64(d.total / kGiB), as_i64(d.available / kGiB), percent(used, d.total)};
}

}  // namespace

MemInfo parse_meminfo(std::string_view text) {
  MemInfo out;
  while (!text.empty()) {
    auto line = next_line(text);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto key = line.substr(0, colon);
    auto w = words(line.substr(colon + 1));
    if (w.empty()) continue;
    auto kb = host::read_unsigned(w[0]);
    if (!kb) continue;
    const std::uint64_t bytes = saturating_mul(*kb, 1024);
    if (key == "MemTotal") out.total = bytes;
    else if (key == "MemAvailable") out.available = bytes;
    else if (key == "SwapTotal") out.swap_total = bytes;
    else if (key == "SwapFree") out.swap_free = bytes;
  }
  return out;
}

std::optional<CpuTicks> parse_cpu_line(std::string_view stat) {
  while (!stat.empty()) {
    auto w = words(next_line(stat));
    if (w.empty() || w[0] != "cpu") continue;
    // user nice system idle iowait irq softirq steal (guest time is already inside user and nice)
    CpuTicks t;
    for (std::size_t i = 1; i < w.size() && i <= 8; ++i) {
      auto v = host::read_unsigned(w[i]);
      if (!v) return std::nullopt;
      t.total += *v;
      if (i == 4 || i == 5) t.idle += *v;
    }
    if (w.size() < 5) return std::nullopt;
    return t;
  }
  return std::nullopt;
}

std::optional<float> busy_share(const CpuTicks& before, const CpuTicks& after) {
  if (after.total <= before.total) return std::nullopt;
  const double total = static_cast<double>(after.total - before.total);
  const double idle = after.idle >= before.idle ? static_cast<double>(after.idle - before.idle) : 0.0;
  return static_cast<float>(std::clamp((total - idle) / total * 100.0, 0.0, 100.0));
}

bool is_pseudo_fs(std::string_view type) {
  static constexpr std::array<std::string_view, 26> kPseudo = {
      "proc",     "sysfs",     "devtmpfs",  "devpts",     "tmpfs",       "ramfs",      "cgroup",
      "cgroup2",  "mqueue",    "debugfs",   "tracefs",    "securityfs",  "pstore",     "bpf",
      "configfs", "fusectl",   "hugetlbfs", "autofs",     "binfmt_misc", "nsfs",       "rpc_pipefs",
      "efivarfs", "selinuxfs", "squashfs",  "fuse.lxcfs", "fuse.portal"};
  return std::find(kPseudo.begin(), kPseudo.end(), type) != kPseudo.end() || type.starts_with("fuse.gvfs");
}

std::vector<MountLine> parse_mounts(std::string_view text) {
  std::vector<MountLine> out;
  while (!text.empty()) {
    auto w = words(next_line(text));
    if (w.size() < 3 || is_pseudo_fs(w[2])) continue;
    out.push_back({decode_octal(w[0]), decode_octal(w[1]), std::string(w[2])});
  }
  return out;
}

std::string process_name(std::string_view comm, std::string_view cmdline) {
  while (comm.ends_with('\n')) comm.remove_suffix(1);
  if (comm.size() >= 15) {
    std::string_view first = cmdline.substr(0, cmdline.find('\0'));
    first = first.substr(0, first.find(' '));
    if (auto slash = first.rfind('/'); slash != std::string_view::npos) first.remove_prefix(slash + 1);
    if (first.size() > comm.size() && first.starts_with(comm)) return std::string(first);
  }
  return std::string(comm);
}

std::optional<std::string> strip_exe(std::string_view name) {
  name = text::trim(name);
  if (name.size() > 3 && text::iequals_ascii(name.substr(name.size() - 4), ".exe")) {
    name.remove_suffix(4);
  }
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::int64_t percent(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return 0;
  const double pct = std::round(static_cast<double>(part) / static_cast<double>(whole) * 100.0);
  return std::min<std::int64_t>(static_cast<std::int64_t>(pct), 100);
}

bool path_within(std::string_view mount, std::string_view path) {
  const std::string a = settings::normalize_path_key(mount);
  const std::string b = settings::normalize_path_key(path);
  return a.empty() || a == b || (b.size() > a.size() && b.starts_with(a) && b[a.size()] == '/');
}

host::HostStatus status(const SystemSample& s, std::string_view data_dir) {
  host::HostStatus out;
  if (s.mem_total != 0) {
    const std::uint64_t used = s.mem_total > s.mem_available ? s.mem_total - s.mem_available : 0;
    out.mem_total_mb = as_i64(s.mem_total / kMiB);
    out.mem_used_mb = as_i64(used / kMiB);
    out.mem_free_mb = as_i64(s.mem_available / kMiB);
    out.mem_used_pct = percent(used, s.mem_total);
  }
  if (s.swap_total != 0) {
    out.swap_used_mb = as_i64(s.swap_used / kMiB);
    out.swap_total_mb = as_i64(s.swap_total / kMiB);
  }
  if (s.cpu_usage && std::isfinite(*s.cpu_usage)) {
    out.cpu_pct = std::clamp<std::int64_t>(host::round_saturating(*s.cpu_usage), 0, 100);
  }
  if (s.cores != 0) out.cpu_cores = as_i64(s.cores);

  struct Keyed {
    std::string key;
    const DiskRecord* disk;
  };
  std::vector<Keyed> ordered;
  for (const auto& d : s.disks) ordered.push_back({settings::normalize_path_key(d.mount), &d});
  std::stable_sort(ordered.begin(), ordered.end(), [](const Keyed& a, const Keyed& b) {
    if (a.key.size() != b.key.size()) return a.key.size() < b.key.size();
    return a.key < b.key;
  });
  std::vector<Keyed> kept;
  for (auto& k : ordered) {
    const bool repeated = !k.disk->name.empty() && std::any_of(kept.begin(), kept.end(), [&](const Keyed& x) {
      return x.disk->name == k.disk->name;
    });
    if (!repeated) kept.push_back(std::move(k));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });

  const Keyed* primary = nullptr;
  for (const auto& k : kept) {
    if (path_within(k.disk->mount, data_dir) && (!primary || k.key.size() >= primary->key.size())) primary = &k;
  }
  if (!primary) {
    for (const auto& k : kept) {
      if (!primary || k.disk->total >= primary->disk->total) primary = &k;
    }
  }
  if (primary) {
    auto e = entry_of(*primary->disk);
    out.disk_mount = e.mount;
    out.disk_total_gb = e.total_gb;
    out.disk_free_gb = e.free_gb;
    out.disk_used_pct = e.used_pct;
  }
  if (kept.size() >= 2) {
    out.disks.emplace();
    for (const auto& k : kept) out.disks->push_back(entry_of(*k.disk));
  }
  return out;
}

// ---- the shared reader ----

SystemInfo::SystemInfo(std::filesystem::path proc_root, std::chrono::milliseconds settle)
    : root_(std::move(proc_root)), settle_(settle) {}

MemInfo SystemInfo::read_memory() const { return parse_meminfo(read_whole(root_ / "meminfo")); }

std::optional<CpuTicks> SystemInfo::read_cpu() const { return parse_cpu_line(read_whole(root_ / "stat")); }

std::vector<DiskRecord> SystemInfo::read_disks() const {
  std::vector<DiskRecord> out;
  for (auto& m : parse_mounts(read_whole(root_ / "self" / "mounts"))) {
    struct statvfs fs {};
    if (::statvfs(m.mount.c_str(), &fs) != 0) continue;
    const std::uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
    out.push_back({text::to_valid_utf8(m.mount), text::to_valid_utf8(m.device), saturating_mul(fs.f_blocks, unit),
                   saturating_mul(fs.f_bavail, unit)});
  }
  return out;
}

SystemSample SystemInfo::sample() {
  std::lock_guard lock(mutex_);
  SystemSample out;
  const MemInfo mem = read_memory();
  out.mem_total = mem.total;
  out.mem_available = mem.available;
  out.swap_total = mem.swap_total;
  out.swap_used = mem.swap_total > mem.swap_free ? mem.swap_total - mem.swap_free : 0;
  auto cpu = read_cpu();
  if (!refreshed_) {
    refreshed_ = true;
    std::this_thread::sleep_for(settle_);
    last_cpu_ = cpu;
    cpu = read_cpu();
  }
  if (cpu && last_cpu_) out.cpu_usage = busy_share(*last_cpu_, *cpu);
  if (cpu) last_cpu_ = cpu;
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  out.cores = cores > 0 ? static_cast<std::uint64_t>(cores) : 0;
  out.disks = read_disks();
  return out;
}

host::ProcList SystemInfo::procs(std::size_t top) {
  std::lock_guard lock(mutex_);
  const MemInfo mem = read_memory();
  if (!refreshed_) {  // a later sampling measures the processor against this reading
    refreshed_ = true;
    last_cpu_ = read_cpu();
  }
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::uint64_t page_kb = page > 0 ? static_cast<std::uint64_t>(page) / 1024 : 4;
  std::vector<std::pair<std::string, std::int64_t>> pairs;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const std::string comm = read_whole(it->path() / "comm");
    const std::string statm = read_whole(it->path() / "statm");
    if (comm.empty() || statm.empty()) continue;  // ended meanwhile
    auto w = words(statm);
    auto pages = w.size() >= 2 ? host::read_unsigned(w[1]) : std::nullopt;
    if (!pages) continue;
    // The command line only names a process whose comm the kernel cut at 15 bytes: read it only then.
    std::string_view bare = comm;
    while (bare.ends_with('\n')) bare.remove_suffix(1);
    const std::string cmdline = bare.size() >= 15 ? read_whole(it->path() / "cmdline") : std::string();
    auto name = strip_exe(text::to_valid_utf8(process_name(comm, cmdline)));
    if (!name) continue;
    pairs.emplace_back(std::move(*name), as_i64(saturating_mul(*pages, page_kb)));
  }
  std::optional<std::int64_t> total_mb;
  if (mem.total != 0) total_mb = as_i64(mem.total / kMiB);
  return host::rank_procs(pairs, total_mb, top);
}

}  // namespace tavrel::adapters::host_probe_portable
