#pragma once
// The host answers: the machine's memory, processor and disk figures, and its programs grouped by name. Every
// figure is optional and left out of the JSON when a probe could not read it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/core/json/record.hpp"

namespace tavrel::adapters::host {

inline constexpr std::uint64_t kMiB = 1ull << 20;
inline constexpr std::uint64_t kGiB = 1ull << 30;

struct DiskEntry {
  std::string mount;
  std::int64_t total_gb = 0;
  std::int64_t free_gb = 0;  // available space
  std::int64_t used_pct = 0;
  bool operator==(const DiskEntry&) const = default;
};

struct HostStatus {
  std::optional<std::string> os;
  std::optional<std::int64_t> mem_used_pct;
  std::optional<std::int64_t> mem_total_mb;
  std::optional<std::int64_t> mem_used_mb;
  std::optional<std::int64_t> mem_free_mb;
  std::optional<std::int64_t> mem_app_mb;
  std::optional<std::int64_t> mem_wired_mb;
  std::optional<std::int64_t> mem_compressed_mb;
  std::optional<std::int64_t> mem_cached_mb;
  std::optional<std::int64_t> swap_used_mb;
  std::optional<std::int64_t> swap_total_mb;
  std::optional<std::int64_t> cpu_pct;
  std::optional<std::int64_t> cpu_cores;
  std::optional<double> load1;
  std::optional<std::string> disk_mount;
  std::optional<std::int64_t> disk_used_pct;
  std::optional<std::int64_t> disk_free_gb;
  std::optional<std::int64_t> disk_total_gb;
  std::optional<std::vector<DiskEntry>> disks;  // only with two disks or more
  bool operator==(const HostStatus&) const = default;
};

struct ProcEntry {
  std::string name;
  std::int64_t mem_mb = 0;
  double mem_pct = 0;  // of the physical memory, one decimal place
  bool operator==(const ProcEntry&) const = default;
};

struct ProcList {
  std::vector<ProcEntry> procs;  // the largest first
  std::optional<std::int64_t> mem_total_mb;
  bool operator==(const ProcList&) const = default;
};

// The lower-case name of the system this program is built for.
std::string_view os_word();

// Groups the (name, KB) pairs by exact name in first-seen order, orders the groups by their sums (largest first,
// ties keeping that order) and keeps the first `top`. mem_mb is the sum ÷ 1024 cut toward zero; mem_pct is
// computed from that mem_mb (0.0 unless the memory is known and at least 1 MB).
ProcList rank_procs(const std::vector<std::pair<std::string, std::int64_t>>& pairs,
                    std::optional<std::int64_t> mem_total_mb, std::size_t top);

// The lines of a text: each ends at "\n" (a "\r" before it dropped); a final "\n" leaves no empty line after it.
std::vector<std::string_view> lines_of(std::string_view text);

// An unsigned decimal with at most one leading "+", digits only, no overflow (the reading of byte counts).
std::optional<std::uint64_t> read_unsigned(std::string_view text);
// A signed decimal: optional sign, digits only, no overflow.
std::optional<std::int64_t> read_signed(std::string_view text);
// A decimal floating number written whole (no trailing text); none for "", "nan" or anything else.
std::optional<double> read_double(std::string_view text);
// Rounds half away from zero to a signed 64-bit integer; values beyond the range saturate, not-a-number gives 0.
std::int64_t round_saturating(double value);

}  // namespace tavrel::adapters::host

template <>
struct tavrel::json::Describe<tavrel::adapters::host::DiskEntry> {
  using T = tavrel::adapters::host::DiskEntry;
  static constexpr std::string_view name = "DiskEntry";
  static constexpr auto fields = std::tuple{
      json::field("mount", &T::mount),
      json::field("total_gb", &T::total_gb),
      json::field("free_gb", &T::free_gb),
      json::field("used_pct", &T::used_pct),
  };
};
TAVREL_JSON_DECLARE(tavrel::adapters::host::DiskEntry)

template <>
struct tavrel::json::Describe<tavrel::adapters::host::HostStatus> {
  using T = tavrel::adapters::host::HostStatus;
  static constexpr std::string_view name = "HostStatus";
  static constexpr unsigned o = json::omit_empty;
  static constexpr auto fields = std::tuple{
      json::field("os", &T::os, o),
      json::field("mem_used_pct", &T::mem_used_pct, o),
      json::field("mem_total_mb", &T::mem_total_mb, o),
      json::field("mem_used_mb", &T::mem_used_mb, o),
      json::field("mem_free_mb", &T::mem_free_mb, o),
      json::field("mem_app_mb", &T::mem_app_mb, o),
      json::field("mem_wired_mb", &T::mem_wired_mb, o),
      json::field("mem_compressed_mb", &T::mem_compressed_mb, o),
      json::field("mem_cached_mb", &T::mem_cached_mb, o),
      json::field("swap_used_mb", &T::swap_used_mb, o),
      json::field("swap_total_mb", &T::swap_total_mb, o),
      json::field("cpu_pct", &T::cpu_pct, o),
      json::field("cpu_cores", &T::cpu_cores, o),
      json::field("load1", &T::load1, o),
      json::field("disk_mount", &T::disk_mount, o),
      json::field("disk_used_pct", &T::disk_used_pct, o),
      json::field("disk_free_gb", &T::disk_free_gb, o),
      json::field("disk_total_gb", &T::disk_total_gb, o),
      json::field("disks", &T::disks, o),
  };
};
TAVREL_JSON_DECLARE(tavrel::adapters::host::HostStatus)

template <>
struct tavrel::json::Describe<tavrel::adapters::host::ProcEntry> {
  using T = tavrel::adapters::host::ProcEntry;
  static constexpr std::string_view name = "ProcEntry";
  static constexpr auto fields = std::tuple{
      json::field("name", &T::name),
      json::field("mem_mb", &T::mem_mb),
      json::field("mem_pct", &T::mem_pct),
  };
};
TAVREL_JSON_DECLARE(tavrel::adapters::host::ProcEntry)

template <>
struct tavrel::json::Describe<tavrel::adapters::host::ProcList> {
  using T = tavrel::adapters::host::ProcList;
  static constexpr std::string_view name = "ProcList";
  static constexpr auto fields = std::tuple{
      json::field("procs", &T::procs),
      json::field("mem_total_mb", &T::mem_total_mb, json::omit_empty),
  };
};
TAVREL_JSON_DECLARE(tavrel::adapters::host::ProcList)
