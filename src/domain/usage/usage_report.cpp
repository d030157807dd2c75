#include "domain/usage/usage_report.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <utility>

#include "support/core/text.hpp"

namespace tavrel::domain::usage_report {
namespace {

constexpr std::int64_t kCacheMissInput = 20'000;
constexpr std::int64_t kCacheMissMaxPct = 49;
constexpr std::uint8_t kContextHighPct = 80;
constexpr std::int64_t kManyToolTurns = 12;
constexpr std::int64_t kLongOutput = 8'000;
constexpr std::int64_t kSlowMs = 300'000;

struct AdviceKind {
  std::string_view key;
  std::string_view label;
  std::string_view hint;
};

constexpr AdviceKind kCacheMiss{
    "cache_miss", "캐시 미적중",
    "입력의 절반 넘게 캐시를 못 탔어요. 같은 갈래에서 이어 말하면 앞부분이 캐시로 되읽히고, 새 갈래를 자꾸 "
    "열면 매번 처음부터 읽어요. 관련 일은 한 갈래에서 이어 가 보세요."};
constexpr AdviceKind kContextHigh{
    "context_high", "맥락 80% 이상",
    "갈래가 무거워졌어요. 왕복마다 맥락 전체가 다시 들어가니 새 갈래에서 이어 가거나 요청을 쪼개 보세요."};
constexpr AdviceKind kManyTurns{
    "many_turns", "도구 왕복 많음",
    "왕복이 12번을 넘었어요. 파일과 명령을 짚어 주면 탐색이 줄어서 왕복과 입력이 함께 줄어요."};
constexpr AdviceKind kLongOutputMark{"long_output", "긴 출력",
                                     "답이 8천 토큰을 넘었어요. 요약을 시키거나 결과를 파일로 받아 보세요."};
constexpr AdviceKind kSlow{"slow", "5분 이상",
                           "오래 돈 요청은 대개 왕복이 많거나 맥락이 커요. 위 표시와 함께 봐 주세요."};
constexpr AdviceKind kFailed{
    "failed", "실패·끊김",
    "끊겨도 그때까지 쓴 토큰은 청구돼요. 같은 요청을 되풀이하기 전에 원인을 먼저 봐 주세요."};

std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// cached × 100 / input in whole percent (integer division), 0..100; none when input is 0 or less.
std::optional<std::int64_t> raw_hit_pct(std::int64_t input, std::int64_t cached) {
  if (input <= 0) return std::nullopt;
  if (cached <= 0) return 0;
  if (cached >= input) return 100;
  std::int64_t scaled = 0;
  if (!__builtin_mul_overflow(cached, std::int64_t{100}, &scaled)) return scaled / input;
  return static_cast<std::int64_t>(static_cast<long double>(cached) * 100.0L / static_cast<long double>(input));
}

std::optional<std::uint8_t> hit_pct(std::int64_t input, std::int64_t cached) {
  auto pct = raw_hit_pct(input, cached);
  if (!pct) return std::nullopt;
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(*pct, 0, 100));
}

// The running sums behind one UsageTotals.
struct Sums {
  UsageTotals t;
  std::int64_t elapsed = 0;
  std::int64_t cost_micros = 0;

  void add(const TurnRecord& row) {
    ++t.count;
    if (row.ok) ++t.ok;
    if (row.usage) {
      t.input = add_saturating(t.input, row.usage->input);
      t.cached = add_saturating(t.cached, row.usage->cached);
      t.output = add_saturating(t.output, row.usage->output);
      if (row.usage->cost_micros) {
        cost_micros = add_saturating(cost_micros, *row.usage->cost_micros);
        ++t.cost_known;
      }
    }
    elapsed = add_saturating(elapsed, row.elapsed_ms);
  }

  UsageTotals totals() const {
    UsageTotals out = t;
    out.total = add_saturating(t.input, t.output);
    out.hit_pct = hit_pct(t.input, t.cached);
    if (t.cost_known > 0) out.cost_usd = static_cast<double>(cost_micros) / 1'000'000.0;
    out.avg_ms = t.count == 0 ? 0 : elapsed / static_cast<std::int64_t>(t.count);
    return out;
  }
};

std::int64_t row_total(const TurnRecord& row) {
  return row.usage ? add_saturating(row.usage->input, row.usage->output) : 0;
}

UsageTurn turn_of(const TurnRecord& row) {
  UsageTurn out;
  out.thread_id = row.thread_id;
  out.title = row.thread_title;
  out.message_id = row.message_id;
  out.ended_ms = row.ended_at_ms;
  out.prompt = prompt_line(row.prompt, kPromptChars);
  out.ok = row.ok;
  out.elapsed_ms = row.elapsed_ms;
  if (row.usage) {
    out.input = row.usage->input;
    out.cached = row.usage->cached;
    out.output = row.usage->output;
    out.total = row_total(row);
    out.hit_pct = hit_pct(row.usage->input, row.usage->cached);
    out.tool_turns = row.usage->tool_turns;
    if (row.usage->cost_micros) out.cost_usd = static_cast<double>(*row.usage->cost_micros) / 1'000'000.0;
  }
  out.context_tokens = row.context_tokens;
  out.context_pct = row.context_pct;
  out.flags = advise(row);
  return out;
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

}  // namespace

std::int64_t day_number(std::int64_t ms) {
  const std::int64_t shifted = add_saturating(ms, kOffsetMs);
  std::int64_t q = shifted / kDayMs;
  if (shifted % kDayMs < 0) --q;
  return q;
}

std::int64_t day_start_ms(std::int64_t day) { return day * kDayMs - kOffsetMs; }

std::string day_text(std::int64_t day) {
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(day, y, m, d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  return buf;
}

std::vector<UsageAdvice> advise(const TurnRecord& row) {
  std::vector<UsageAdvice> out;
  auto mark = [&out](const AdviceKind& k) {
    out.push_back(UsageAdvice{std::string(k.key), std::string(k.label), std::string(k.hint)});
  };
  const auto& u = row.usage;
  if (u && u->input >= kCacheMissInput && raw_hit_pct(u->input, u->cached).value_or(0) <= kCacheMissMaxPct) {
    mark(kCacheMiss);
  }
  if (row.context_pct && *row.context_pct >= kContextHighPct) mark(kContextHigh);
  if (u && u->tool_turns && *u->tool_turns >= kManyToolTurns) mark(kManyTurns);
  if (u && u->output >= kLongOutput) mark(kLongOutputMark);
  if (row.elapsed_ms >= kSlowMs) mark(kSlow);
  if (!row.ok) mark(kFailed);
  return out;
}

std::string prompt_line(std::string_view text, std::size_t chars) {
  while (true) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (!line.empty()) return text::cut(line, chars);
    if (nl == std::string_view::npos) return {};
    text.remove_prefix(nl + 1);
  }
}

UsageReport build(const std::vector<TurnRecord>& rows, std::int64_t now_ms, std::size_t top, std::uint32_t days) {
  const std::int64_t today = day_number(now_ms);
  const std::int64_t first = today - static_cast<std::int64_t>(days) + 1;

  std::vector<const TurnRecord*> kept;
  kept.reserve(rows.size());
  for (const auto& row : rows) {
    if (day_number(row.ended_at_ms) >= first) kept.push_back(&row);
  }

  Sums window;
  std::vector<Sums> daily(days == 0 ? 0 : days);
  struct ThreadSums {
    std::string title;
    std::int64_t last_ms = 0;
    Sums sums;
  };
  std::map<std::string, ThreadSums, std::less<>> threads;
  std::map<std::string, std::pair<std::string, std::uint64_t>, std::less<>> flag_counts;

  for (const TurnRecord* row : kept) {
    window.add(*row);
    const std::int64_t day = day_number(row->ended_at_ms);
    if (day >= first && day <= today) daily[static_cast<std::size_t>(day - first)].add(*row);
    auto [it, fresh] = threads.try_emplace(row->thread_id);
    if (fresh) it->second.title = row->thread_title;
    it->second.last_ms = std::max(it->second.last_ms, row->ended_at_ms);
    it->second.sums.add(*row);
    for (auto& advice : advise(*row)) {
      auto& entry = flag_counts[advice.key];
      entry.first = std::move(advice.label);
      ++entry.second;
    }
  }

  UsageReport report;
  report.generated_ms = now_ms;
  report.days = days;
  report.totals = window.totals();

  for (std::size_t i = 0; i < daily.size(); ++i) {
    report.daily.push_back(UsageDay{day_text(first + static_cast<std::int64_t>(i)), daily[i].totals()});
  }

  for (const auto& [id, entry] : threads) {
    report.threads.push_back(UsageThread{id, entry.title, entry.last_ms, entry.sums.totals()});
  }
  std::stable_sort(report.threads.begin(), report.threads.end(), [](const UsageThread& a, const UsageThread& b) {
    if (a.totals.total != b.totals.total) return a.totals.total > b.totals.total;
    return a.last_ms > b.last_ms;  // equal ends keep the id order of the map
  });
  if (report.threads.size() > top) report.threads.resize(top);

  std::vector<const TurnRecord*> by_total = kept;
  std::stable_sort(by_total.begin(), by_total.end(), [](const TurnRecord* a, const TurnRecord* b) {
    const auto ta = row_total(*a), tb = row_total(*b);
    if (ta != tb) return ta > tb;
    return a->ended_at_ms > b->ended_at_ms;
  });
  std::vector<const TurnRecord*> by_end = by_total;
  std::stable_sort(by_end.begin(), by_end.end(),
                   [](const TurnRecord* a, const TurnRecord* b) { return a->ended_at_ms > b->ended_at_ms; });
  for (std::size_t i = 0; i < by_total.size() && i < top; ++i) report.top.push_back(turn_of(*by_total[i]));
  for (std::size_t i = 0; i < by_end.size() && i < top; ++i) report.recent.push_back(turn_of(*by_end[i]));

  for (auto& [key, entry] : flag_counts) report.flags.push_back(UsageFlag{key, entry.first, entry.second});
  std::stable_sort(report.flags.begin(), report.flags.end(),
                   [](const UsageFlag& a, const UsageFlag& b) { return a.count > b.count; });
  return report;
}

}  // namespace tavrel::domain::usage_report
