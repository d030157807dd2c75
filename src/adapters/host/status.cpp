#include "adapters/host/status.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

TAVREL_JSON_DEFINE(tavrel::adapters::host::DiskEntry)
TAVREL_JSON_DEFINE(tavrel::adapters::host::HostStatus)
TAVREL_JSON_DEFINE(tavrel::adapters::host::ProcEntry)
TAVREL_JSON_DEFINE(tavrel::adapters::host::ProcList)

namespace tavrel::adapters::host {

std::string_view os_word() {
#if defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#elif defined(__linux__)
  return "linux";
#else
  return "unix";
#endif
}

ProcList rank_procs(const std::vector<std::pair<std::string, std::int64_t>>& pairs,
                    std::optional<std::int64_t> mem_total_mb, std::size_t top) {
  std::vector<std::pair<std::string, std::int64_t>> groups;
  std::map<std::string_view, std::size_t> index;
  for (const auto& [name, kb] : pairs) {
    auto it = index.find(name);
    if (it == index.end()) {
      index.emplace(name, groups.size());
      groups.emplace_back(name, kb);
    } else {
      auto& sum = groups[it->second].second;
      if (__builtin_add_overflow(sum, kb, &sum)) sum = std::numeric_limits<std::int64_t>::max();
    }
  }
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (groups.size() > top) groups.resize(top);
  ProcList out;
  out.mem_total_mb = mem_total_mb;
  for (auto& [name, kb] : groups) {
    ProcEntry e{std::move(name), kb / 1024, 0.0};
    if (mem_total_mb && *mem_total_mb >= 1) {
      e.mem_pct = std::round(static_cast<double>(e.mem_mb) / static_cast<double>(*mem_total_mb) * 1000.0) / 10.0;
    }
    out.procs.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return out;
}

std::optional<std::uint64_t> read_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> read_signed(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::string digits = negative ? "-" : "";
  digits.append(text);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::optional<double> read_double(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  const char c = text.front() == '-' && text.size() > 1 ? text[1] : text.front();
  if ((c < '0' || c > '9') && c != '.') return std::nullopt;  // no "inf" or "nan"
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::int64_t round_saturating(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);
  if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

}  // namespace tavrel::adapters::host
