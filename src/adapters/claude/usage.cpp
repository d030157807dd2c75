#include "adapters/claude/usage.hpp"

#include <chrono>
#include <limits>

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

std::string bucket_label(const json::Value& entry) {
  const json::Value* kind = entry.find("kind");
  if (kind == nullptr || !kind->is_string()) return "None";
  const std::string& k = kind->as_string();
  if (k == "weekly_all") return "Current week (all models)";
  if (k == "weekly_scoped") {
    const json::Value* scope = entry.find("scope");
    const json::Value* model = scope ? scope->find("model") : nullptr;
    const json::Value* name = model ? model->find("display_name") : nullptr;
    if (name && name->is_string()) return "Current week (" + name->as_string() + ")";
    return "Current week (scoped)";
  }
  return k;
}

std::optional<json::Value> bucket(const json::Value& entry) {
  const json::Value* percent = entry.find("percent");
  if (percent == nullptr) return std::nullopt;
  const std::optional<std::int64_t> used = percent->as_i64();
  if (!used) return std::nullopt;
  // 100 - percent, held inside the signed 64-bit range for extreme inputs.
  std::int64_t left = 0;
  if (__builtin_sub_overflow(std::int64_t{100}, *used, &left)) left = std::numeric_limits<std::int64_t>::max();
  std::optional<std::pair<std::string, std::int64_t>> reset;
  if (const json::Value* at = entry.find("resets_at"); at && at->is_string()) reset = reset_text(at->as_string());
  const json::Value* severity = entry.find("severity");
  json::Value out = json::Value::object();
  out["label"] = bucket_label(entry);
  out["left_pct"] = json::Value(static_cast<long long>(left));
  out["resets"] = reset ? json::Value(reset->first) : json::Value(nullptr);
  out["resets_epoch"] = reset ? json::Value(static_cast<long long>(reset->second)) : json::Value(nullptr);
  out["severity"] = severity ? *severity : json::Value(nullptr);
  out["used_pct"] = json::Value(static_cast<long long>(*used));
  return out;
}

std::vector<json::Value> parse_limits(const json::Value& document) {
  std::vector<json::Value> out;
  const json::Value* limits = document.find("limits");
  if (limits == nullptr || !limits->is_array()) return out;
  for (const json::Value& entry : limits->as_array()) {
    if (auto b = bucket(entry)) out.push_back(std::move(*b));
  }
  return out;
}

}  // namespace tavrel::adapters::claude_usage
