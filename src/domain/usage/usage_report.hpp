#pragma once
// The usage report of the model answers: sums over a window, per day and per thread, the costliest and
// the latest answers with their advice marks, and how often each mark occurs. Days are days of the fixed
// UTC+9 calendar.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/chat/turn_record.hpp"

namespace tavrel::domain {

// Sums over a set of answers.
struct UsageTotals {
  std::uint64_t count = 0;  // answers
  std::uint64_t ok = 0;     // answers that finished well
  std::int64_t input = 0;   // tokens
  std::int64_t cached = 0;  // tokens
  std::int64_t output = 0;  // tokens
  std::int64_t total = 0;   // input + output
  std::optional<std::uint8_t> hit_pct;  // whole percent of cached input
  std::optional<double> cost_usd;       // dollars, when any cost is known
  std::uint64_t cost_known = 0;         // answers with a known cost
  std::int64_t avg_ms = 0;              // mean time per answer
  bool operator==(const UsageTotals&) const = default;
};

// The answers that ended on one calendar day.
struct UsageDay {
  std::string day;  // "YYYY-MM-DD"
  UsageTotals totals;
  bool operator==(const UsageDay&) const = default;
};

// The answers of one thread.
struct UsageThread {
  std::string id;
  std::string title;
  std::int64_t last_ms = 0;  // latest end of its answers, ms since the epoch
  UsageTotals totals;
  bool operator==(const UsageThread&) const = default;
};

// One advice mark on an answer.
struct UsageAdvice {
  std::string key;
  std::string label;
  std::string hint;
  bool operator==(const UsageAdvice&) const = default;
};

// One answer of the costliest or latest list.
struct UsageTurn {
  std::string thread_id;
  std::string title;
  std::string message_id;
  std::int64_t ended_ms = 0;  // ms since the epoch
  std::string prompt;
  bool ok = false;
  std::int64_t elapsed_ms = 0;
  std::int64_t input = 0;
  std::int64_t cached = 0;
  std::int64_t output = 0;
  std::int64_t total = 0;
  std::optional<std::uint8_t> hit_pct;
  std::optional<std::int64_t> context_tokens;
  std::optional<std::uint8_t> context_pct;
  std::optional<std::int64_t> tool_turns;
  std::optional<double> cost_usd;
  std::vector<UsageAdvice> flags;
  bool operator==(const UsageTurn&) const = default;
};

// How many answers of the window carry one advice mark.
struct UsageFlag {
  std::string key;
  std::string label;
  std::uint64_t count = 0;
  bool operator==(const UsageFlag&) const = default;
};

struct UsageReport {
  std::int64_t generated_ms = 0;  // the clock reading the report was made for
  std::uint32_t days = 0;         // the window in calendar days
  UsageTotals totals;
  std::vector<UsageDay> daily;
  std::vector<UsageThread> threads;
  std::vector<UsageTurn> top;
  std::vector<UsageTurn> recent;
  std::vector<UsageFlag> flags;
  bool operator==(const UsageReport&) const = default;
};

namespace usage_report {

inline constexpr std::int64_t kDayMs = 86'400'000;
inline constexpr std::int64_t kOffsetMs = 32'400'000;  // UTC+9
inline constexpr std::size_t kPromptChars = 160;

// The calendar day of a time (ms since the epoch), counted from 1970-01-01 and rounded down.
std::int64_t day_number(std::int64_t ms);
// The first millisecond of a day number.
std::int64_t day_start_ms(std::int64_t day);
// "YYYY-MM-DD" of a day number.
std::string day_text(std::int64_t day);

// The advice marks of one answer, in table order.
std::vector<UsageAdvice> advise(const TurnRecord& row);

// The first non-blank line of the text, trimmed, cut to `chars` characters with "…" appended when longer;
// empty when there is no such line.
std::string prompt_line(std::string_view text, std::size_t chars);

// The report over the rows (newest creation first) for the window of `days` calendar days ending today,
// lists cut to `top` entries. Rows ending before the window are left out.
UsageReport build(const std::vector<TurnRecord>& rows, std::int64_t now_ms, std::size_t top, std::uint32_t days);

}  // namespace usage_report
}  // namespace tavrel::domain
