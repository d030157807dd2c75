#include "adapters/host/mac_probe.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "support/core/text.hpp"

namespace tavrel::adapters::host_probe_mac {
namespace {

using host::kMiB;
using host::lines_of;
using host::read_double;
using host::read_signed;
using host::read_unsigned;

constexpr std::uint64_t kDefaultPageSize = 4096;

// The byte length of the white-space character at s[i], or 0 when there is none.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  std::size_t next = i;
  const char32_t c = text::next_char(s, next);
  return text::is_white_space(c) ? next - i : 0;
}

// White-space-separated words (any Unicode white space).
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < s.size()) {
    const std::size_t ws = white_space_at(s, i);
    if (ws > 0) {
      if (in_word) out.push_back(s.substr(start, i - start));
      in_word = false;
      i += ws;
    } else {
      if (!in_word) start = i;
      in_word = true;
      std::size_t next = i;
      text::next_char(s, next);
      i = next;
    }
  }
  if (in_word) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string_view> sections(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    const auto cut = text.find("---");
    out.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) return out;
    text.remove_prefix(cut + 3);
  }
}

std::uint64_t pages_mb(std::uint64_t pages, std::uint64_t page_size) {
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(pages, page_size, &bytes)) bytes = UINT64_MAX;
  return bytes / kMiB;
}

std::int64_t as_i64(std::uint64_t v) { return v > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(v); }

std::uint64_t sum(std::initializer_list<std::uint64_t> parts) {
  std::uint64_t out = 0;
  for (auto p : parts) {
    if (__builtin_add_overflow(out, p, &out)) return UINT64_MAX;
  }
  return out;
}

std::optional<std::int64_t> cpu_pct(std::string_view line) {
  if (auto at = line.rfind("CPU usage:"); at != std::string_view::npos) line.remove_prefix(at + 10);
  while (true) {
    const auto comma = line.find(',');
    std::string_view piece = line.substr(0, comma);
    if (piece.find("idle") != std::string_view::npos) {
      piece = text::trim(piece);
      piece = text::trim(piece.substr(0, piece.find('%')));
      auto idle = read_double(piece);
      if (!idle) return std::nullopt;
      return std::clamp<std::int64_t>(host::round_saturating(100.0 - *idle), 0, 100);
    }
    if (comma == std::string_view::npos) return std::nullopt;
    line.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string status_script(const host::HostTools& t, CpuSource cpu) {
  const std::string head = t.sysctl + " -n hw.memsize; echo ---; vm_stat; echo ---; df -k /System/Volumes/Data | tail -1; "
                           "echo ---; " + t.sysctl + " -n vm.swapusage; echo ---; ";
  const std::string top = cpu == CpuSource::script ? t.top + " -l 2 -n 0 -s 1 | grep 'CPU usage' | tail -1; " : "";
  return head + top + "echo ---; " + t.sysctl + " -n hw.ncpu; " + t.sysctl + " -n vm.loadavg";
}

std::string procs_script(const host::HostTools& t) { return t.sysctl + " -n hw.memsize; echo ---; ps -Axo rss=,args="; }

std::optional<std::uint64_t> vm_stat_pages(std::string_view vm_stat, std::string_view label) {
  for (auto line : lines_of(vm_stat)) {
    if (!text::trim_start(line).starts_with(label)) continue;
    if (auto colon = line.rfind(':'); colon != std::string_view::npos) line.remove_prefix(colon + 1);
    line = text::trim(line);
    while (line.ends_with('.')) line.remove_suffix(1);
    return read_unsigned(line);
  }
  return std::nullopt;
}

std::optional<std::int64_t> swap_mb(std::string_view swapusage, std::string_view label) {
  if (label.empty()) return std::nullopt;
  const auto at = swapusage.find(label);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view piece = swapusage.substr(at + label.size());
  piece = piece.substr(0, piece.find(label));
  const auto eq = piece.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  piece.remove_prefix(eq + 1);
  piece = piece.substr(0, piece.find('='));
  auto w = words(piece);
  if (w.empty()) return std::nullopt;
  std::string_view word = text::trim(w.front());
  if (word.empty()) return std::nullopt;
  double factor = 1;
  bool unit = true;
  switch (word.back()) {
    case 'G': case 'g': factor = 1024; break;
    case 'K': case 'k': factor = 1.0 / 1024; break;
    case 'M': case 'm': factor = 1; break;
    case 'T': case 't': factor = 1'048'576; break;
    default: unit = false; break;
  }
  if (unit) word.remove_suffix(1);
  auto v = read_double(word);
  if (!v) return std::nullopt;
  return host::round_saturating(*v * factor);
}

host::HostStatus parse_status(std::string_view memsize, std::string_view vm_stat, std::string_view df,
                                   std::string_view swapusage, std::string_view cpu_line,
                                   std::string_view cores_and_load) {
  host::HostStatus out;
  std::uint64_t page = kDefaultPageSize;
  if (auto at = vm_stat.find("page size of "); at != std::string_view::npos) {
    auto w = words(vm_stat.substr(at + 13));
    if (!w.empty()) page = read_unsigned(w.front()).value_or(kDefaultPageSize);
  }
  const auto free = vm_stat_pages(vm_stat, "Pages free");
  const auto active = vm_stat_pages(vm_stat, "Pages active");
  const auto inactive = vm_stat_pages(vm_stat, "Pages inactive");
  const auto wired = vm_stat_pages(vm_stat, "Pages wired down");
  const auto speculative = vm_stat_pages(vm_stat, "Pages speculative").value_or(0);
  const auto compressor = vm_stat_pages(vm_stat, "Pages occupied by compressor").value_or(0);
  const auto purgeable = vm_stat_pages(vm_stat, "Pages purgeable").value_or(0);
  const auto anonymous = vm_stat_pages(vm_stat, "Anonymous pages");
  const auto file_backed = vm_stat_pages(vm_stat, "File-backed pages");

  std::optional<std::uint64_t> app = anonymous ? std::optional(*anonymous > purgeable ? *anonymous - purgeable : 0)
                                               : active;
  std::optional<std::uint64_t> cached;
  if (file_backed) cached = sum({purgeable, *file_backed});
  else if (inactive) cached = sum({*inactive, speculative});

  std::optional<std::int64_t> total;
  if (auto bytes = read_unsigned(text::trim(memsize))) {
    total = as_i64(*bytes / kMiB);
  } else if (free && active && inactive && wired) {
    total = as_i64(pages_mb(sum({*active, *free, *wired, compressor, *inactive, speculative}), page));
  }
  std::optional<std::int64_t> used;
  if (total && free && cached) {
    used = std::max<std::int64_t>(*total - as_i64(pages_mb(sum({*free, *cached}), page)), 0);
  } else if (wired && app) {
    used = as_i64(pages_mb(sum({*wired, compressor, *app}), page));
  }
  out.mem_total_mb = total;
  out.mem_used_mb = used;
  if (total && used && *total > 0) {
    const double u = static_cast<double>(std::min<std::int64_t>(*used, INT_MAX));
    const double t = static_cast<double>(std::min<std::int64_t>(*total, INT_MAX));
    out.mem_used_pct = host::round_saturating(u / t * 100.0);
  }
  if (total && used) out.mem_free_mb = std::max<std::int64_t>(*total - *used, 0);
  if (app) out.mem_app_mb = as_i64(pages_mb(*app, page));
  if (wired) out.mem_wired_mb = as_i64(pages_mb(*wired, page));
  out.mem_compressed_mb = as_i64(pages_mb(compressor, page));
  if (cached) out.mem_cached_mb = as_i64(pages_mb(*cached, page));

  out.swap_used_mb = swap_mb(swapusage, "used");
  out.swap_total_mb = swap_mb(swapusage, "total");
  out.cpu_pct = cpu_pct(cpu_line);

  std::vector<std::string_view> filled;
  for (auto line : lines_of(cores_and_load)) {
    line = text::trim(line);
    if (!line.empty()) filled.push_back(line);
  }
  if (!filled.empty()) out.cpu_cores = read_signed(filled[0]);
  if (filled.size() >= 2) {
    std::string_view load = filled[1];
    while (load.starts_with('{')) load.remove_prefix(1);
    auto w = words(load);
    if (!w.empty()) out.load1 = read_double(w.front());
  }

  auto df_lines = lines_of(text::trim(df));
  if (!df_lines.empty()) {
    auto w = words(df_lines.back());
    for (auto word : w) {
      if (!word.ends_with('%')) continue;
      while (word.ends_with('%')) word.remove_suffix(1);
      out.disk_used_pct = read_signed(word);
      break;
    }
    if (w.size() >= 2) {
      if (auto kb = read_unsigned(w[1])) out.disk_total_gb = as_i64(*kb / kMiB);
    }
    if (w.size() >= 4) {
      if (auto kb = read_unsigned(w[3])) out.disk_free_gb = as_i64(*kb / kMiB);
    }
  }
  return out;
}

host::HostStatus parse_script_output(std::string_view output, std::optional<std::string_view> cpu_line) {
  auto s = sections(output);
  s.resize(std::max<std::size_t>(s.size(), 6));
  return parse_status(s[0], s[1], s[2], s[3], cpu_line.value_or(s[4]), s[5]);
}

std::optional<std::pair<std::string, std::int64_t>> ps_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t ws = white_space_at(line, i);
    if (ws == 0) break;
    i += ws;
  }
  line.remove_prefix(i);
  std::size_t end = 0, ws = 0;
  while (end < line.size() && (ws = white_space_at(line, end)) == 0) {
    std::size_t next = end;
    text::next_char(line, next);
    end = next;
  }
  if (end >= line.size()) return std::nullopt;
  auto kb = read_signed(line.substr(0, end));
  if (!kb) return std::nullopt;
  std::string_view args = line.substr(end + ws);
  if (auto app = args.find(".app/"); app != std::string_view::npos) {
    std::string_view part = args.substr(0, app);
    if (auto slash = part.rfind('/'); slash != std::string_view::npos) part.remove_prefix(slash + 1);
    return std::pair{std::string(part), *kb};
  }
  auto w = words(args);
  if (w.empty()) return std::nullopt;
  std::string_view name = w.front();
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  while (name.starts_with('-')) name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  return std::pair{std::string(name), *kb};
}

host::ProcList parse_procs_output(std::string_view output, std::size_t top) {
  std::string_view memsize, ps = output;
  if (auto cut = output.find("---"); cut != std::string_view::npos) {
    memsize = output.substr(0, cut);
    ps = output.substr(cut + 3);
  } else {
    memsize = {};
  }
  std::optional<std::int64_t> total_mb;
  if (auto bytes = read_unsigned(text::trim(memsize))) total_mb = as_i64(*bytes / kMiB);
  std::vector<std::pair<std::string, std::int64_t>> pairs;
  for (auto line : lines_of(ps)) {
    if (auto p = ps_line(line)) pairs.push_back(std::move(*p));
  }
  return host::rank_procs(pairs, total_mb, top);
}

namespace {

// The standard output of `sh -c script` within the limit, as valid UTF-8; none when it did not run or end.
boost::asio::awaitable<std::optional<std::string>> run_script(const host::HostTools& tools, std::string script,
                                                              std::int64_t limit_ms) {
  auto cmd = tools.command("sh", {"-c", std::move(script)});
  async::RunOptions options;
  options.time_limit_ms = limit_ms;
  auto ran = co_await async::run(std::move(cmd), std::move(options));
  if (!ran || ran->timed_out) co_return std::nullopt;
  co_return text::to_valid_utf8(ran->out);
}

}  // namespace

boost::asio::awaitable<host::HostStatus> status(const host::HostTools& tools, std::int64_t limit_ms,
                                                     CpuSampler& sampler) {
  sampler.ensure_sampler(co_await boost::asio::this_coro::executor);
  const std::optional<std::string> recent = sampler.recent_cpu_line();
  auto out = co_await run_script(tools, status_script(tools, recent ? CpuSource::sampler : CpuSource::script),
                                 limit_ms);
  if (!out) co_return host::HostStatus{};
  if (recent) co_return parse_script_output(*out, *recent);
  co_return parse_script_output(*out);
}

boost::asio::awaitable<host::ProcList> procs(const host::HostTools& tools, std::int64_t limit_ms,
                                                  std::size_t top) {
  auto out = co_await run_script(tools, procs_script(tools), limit_ms);
  if (!out) co_return host::ProcList{};
  co_return parse_procs_output(*out, top);
}

}  // namespace tavrel::adapters::host_probe_mac
