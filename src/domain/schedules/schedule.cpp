#include "domain/schedules/schedule.hpp"

#include <algorithm>
#include <limits>

#include "domain/text/scan.hpp"
#include "support/core/text.hpp"

namespace tavrel::domain {
namespace {

constexpr std::int64_t minutes_per_day = 1440;
// UTC+9, in minutes.
constexpr std::int64_t zone_offset_minutes = 9 * 60;
// The Gregorian calendar, weekdays included, repeats every 400 years: 146,097 days (a multiple of 7).
constexpr std::uint64_t calendar_cycle_minutes = 146'097ULL * 1440ULL;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  const std::int64_t r = a % b;
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

// An unsigned decimal of at least one digit, optionally after one "+", that fits in 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// Appends the values of one list item ("a", "a-b" or "*", with an optional "/step"); false when refused.
bool read_item(std::string_view item, std::uint32_t min, std::uint32_t max, std::vector<std::uint32_t>& out) {
  std::uint32_t step = 1;
  std::string_view range = item;
  if (const auto slash = item.find('/'); slash != std::string_view::npos) {
    range = item.substr(0, slash);
    const auto s = parse_u32(item.substr(slash + 1));  // a second "/" is not a digit: refused
    if (!s || *s == 0) return false;
    step = *s;
  }
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  if (range == "*") {
    low = min;
    high = max;
  } else if (const auto dash = range.find('-'); dash != std::string_view::npos) {
    const auto lo = parse_u32(range.substr(0, dash));
    const auto hi = parse_u32(range.substr(dash + 1));
    if (!lo || !hi) return false;
    low = *lo;
    high = *hi;
  } else {
    const auto n = parse_u32(range);
    if (!n) return false;
    low = high = *n;
  }
  if (low < min || low > high || high > max) return false;
  // 64-bit arithmetic: a step near 2^32 must end the walk, not wrap around to a small value.
  for (std::uint64_t v = low; v <= high; v += step) out.push_back(static_cast<std::uint32_t>(v));
  return true;
}

// Day of month and day of week: when both are lists either may admit the day; when one is, it must.
bool day_matches(const CronSpec& cron, const CronTime& t) {
  const bool dom = cron.day_of_month.is_list();
  const bool dow = cron.day_of_week.is_list();
  if (dom && dow) {
    return cron_values_contain(cron.day_of_month, t.day) || cron_values_contain(cron.day_of_week, t.weekday);
  }
  if (dom) return cron_values_contain(cron.day_of_month, t.day);
  if (dow) return cron_values_contain(cron.day_of_week, t.weekday);
  return true;
}

}  // namespace

std::optional<CronValues> cron_field(std::string_view text, std::uint32_t min, std::uint32_t max) {
  if (text == "*") return CronValues::any();
  std::vector<std::uint32_t> values;
  std::size_t pos = 0;
  while (true) {
    const auto comma = text.find(',', pos);
    const std::string_view item = text.substr(pos, comma == std::string_view::npos ? text.npos : comma - pos);
    if (item.empty() || !read_item(item, min, max, values)) return std::nullopt;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return CronValues{std::move(values)};
}

bool cron_values_contain(const CronValues& field, std::uint32_t value) {
  if (!field.list) return true;
  return std::ranges::find(*field.list, value) != field.list->end();
}

std::optional<CronSpec> CronSpec::parse(std::string_view text) {
  const auto pieces = scan::words(text);
  if (pieces.size() != 5) return std::nullopt;
  auto minute = cron_field(pieces[0], 0, 59);
  auto hour = cron_field(pieces[1], 0, 23);
  auto dom = cron_field(pieces[2], 1, 31);
  auto month = cron_field(pieces[3], 1, 12);
  // 7 is Sunday too: every "7" of the field is read as "0" (so "0-7" is Sunday only and "1-7" is refused).
  std::string dow_text(pieces[4]);
  std::ranges::replace(dow_text, '7', '0');
  auto dow = cron_field(dow_text, 0, 6);
  if (!minute || !hour || !dom || !month || !dow) return std::nullopt;
  return CronSpec{std::move(*minute), std::move(*hour), std::move(*dom), std::move(*month), std::move(*dow)};
}

CronTime cron_time_fields_of_minute(std::int64_t minute) {
  // Split before adding the zone offset, so that no value of the index can overflow.
  std::int64_t days = floor_div(minute, minutes_per_day);
  std::int64_t minute_of_day = floor_mod(minute, minutes_per_day) + zone_offset_minutes;
  if (minute_of_day >= minutes_per_day) {
    minute_of_day -= minutes_per_day;
    ++days;
  }
  CronTime t;
  t.minute = static_cast<std::uint32_t>(minute_of_day % 60);
  t.hour = static_cast<std::uint32_t>(minute_of_day / 60);
  t.weekday = static_cast<std::uint32_t>(floor_mod(days + 4, 7));  // 1970-01-01 was a Thursday
  // Proleptic Gregorian civil-from-days (H. Hinnant): years start on 1 March, eras of 400 years.
  const std::int64_t z = days + 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const std::int64_t doe = z - era * 146'097;                                    // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);             // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                  // [0, 11]
  t.day = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  return t;
}

CronTime cron_time_fields(std::int64_t ms) { return cron_time_fields_of_minute(floor_div(ms, 60'000)); }

bool CronSpec::matches_minute(std::int64_t m) const {
  const CronTime t = cron_time_fields_of_minute(m);
  return cron_values_contain(minute, t.minute) && cron_values_contain(hour, t.hour) &&
         cron_values_contain(month, t.month) && day_matches(*this, t);
}

bool CronSpec::matches_minutes(std::int64_t from, std::int64_t to) const {
  if (to < from) return false;
  // The answer is whether any minute of the range matches, so whole hours and days that cannot match are
  // stepped over. Past one calendar cycle nothing new can match: an expression that never matches (30 February)
  // ends the walk there instead of running through an unbounded range.
  std::uint64_t walked = 0;
  std::int64_t m = from;
  while (true) {
    const CronTime t = cron_time_fields_of_minute(m);
    std::int64_t step = 1;
    if (!cron_values_contain(month, t.month) || !day_matches(*this, t)) {
      step = minutes_per_day - (static_cast<std::int64_t>(t.hour) * 60 + t.minute);
    } else if (!cron_values_contain(hour, t.hour)) {
      step = 60 - static_cast<std::int64_t>(t.minute);
    } else if (cron_values_contain(minute, t.minute)) {
      return true;
    }
    // Unsigned: to - m may exceed the signed range; this also keeps m + step from overflowing.
    if (static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(m) < static_cast<std::uint64_t>(step)) {
      return false;
    }
    m += step;
    walked += static_cast<std::uint64_t>(step);
    if (walked >= calendar_cycle_minutes) return false;
  }
}

}  // namespace tavrel::domain
