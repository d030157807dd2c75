#include "adapters/claude_usage.hpp"

#include <chrono>

#include <fmt/format.h>

namespace tavrel::adapters::claude_usage {
namespace {

// Reads exactly n ASCII digits at s[pos].
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Seconds since the epoch of an RFC 3339 date-time ("2025-07-04T06:05:00Z", "...+09:00", fractions allowed).
std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
  auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset_s = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (!oh || !om || pos + 3 >= s.size() || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset_s = (*oh * 3600 + *om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                            std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const std::int64_t days = sys_days(date).time_since_epoch().count();
  return days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_s;
}

}  // namespace

std::optional<std::pair<std::string, std::int64_t>> reset_text(std::string_view text) {
  auto epoch = parse_rfc3339(text);
  if (!epoch) return std::nullopt;
  using namespace std::chrono;
  const sys_seconds seoul{seconds(*epoch + 9 * 3600)};  // +09:00, no daylight saving
  const auto day_start = floor<days>(seoul);
  const year_month_day date{day_start};
  const hh_mm_ss time{seoul - day_start};
  const int hour = static_cast<int>(time.hours().count());
  const int hour12 = hour % 12 == 0 ? 12 : hour % 12;
  std::string shown = fmt::format("Resets {}/{} {}:{:02}{} (Asia/Seoul)", static_cast<unsigned>(date.month()),
                                  static_cast<unsigned>(date.day()), hour12, time.minutes().count(),
                                  hour < 12 ? "am" : "pm");
  return std::make_pair(std::move(shown), *epoch);
}

}  // namespace tavrel::adapters::claude_usage
