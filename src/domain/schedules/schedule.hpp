#pragma once
// Scheduled prompts: the parsed entry, the five-field cron dialect and the source the runner asks.
//
// Cron times are read on a fixed UTC+9 calendar whatever the host's zone. A minute index is milliseconds
// since the Unix epoch divided by 60,000 (floored); minute m begins at m x 60,000 ms.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::domain {

// One cron field: every value (written "*"), or the list of values it admits in the order written
// (repeats allowed). "*/1" and "*" inside a list give a list, which matters for the day rule.
struct CronValues {
  std::optional<std::vector<std::uint32_t>> list;  // none: unrestricted

  static CronValues any() { return {}; }
  bool is_list() const { return list.has_value(); }
  bool operator==(const CronValues&) const = default;
};

// The calendar fields of an instant in UTC+9.
struct CronTime {
  std::uint32_t minute = 0;   // 0-59
  std::uint32_t hour = 0;     // 0-23
  std::uint32_t day = 1;      // day of month, 1-31
  std::uint32_t month = 1;    // 1-12
  std::uint32_t weekday = 0;  // 0-6, 0 = Sunday
  bool operator==(const CronTime&) const = default;
};

struct CronSpec {
  CronValues minute;
  CronValues hour;
  CronValues day_of_month;
  CronValues month;
  CronValues day_of_week;  // 0 = Sunday; "7" is read as 0

  // Five fields separated by runs of Unicode white space; none when the text is refused.
  static std::optional<CronSpec> parse(std::string_view text);

  // True when any minute index in from..to (both included) matches; false when to < from.
  bool matches_minutes(std::int64_t from, std::int64_t to) const;
  // True when the minute index matches.
  bool matches_minute(std::int64_t minute) const;

  bool operator==(const CronSpec&) const = default;
};

// One field's text read with its bounds: "*", or a comma list of items "a", "a-b", "*", each with an
// optional "/step". None when the field is refused (bad number, reversed range, value out of bounds, step 0,
// empty item).
std::optional<CronValues> cron_field(std::string_view text, std::uint32_t min, std::uint32_t max);

// Whether the field admits the value.
bool cron_values_contain(const CronValues& field, std::uint32_t value);

// The calendar fields in UTC+9 of an instant in milliseconds since the epoch (any value, before 1970 too).
CronTime cron_time_fields(std::int64_t ms);
// The same for a minute index.
CronTime cron_time_fields_of_minute(std::int64_t minute);

// The channel of a schedule that names none.
inline constexpr std::string_view default_schedule_channel = "자유게시판";

// A schedule ready to run. Disabled entries never become schedules; the cron text is not kept.
struct Schedule {
  std::string name;
  std::string prompt;
  std::string channel;  // never missing: the default channel is filled in
  CronSpec cron;
  bool operator==(const Schedule&) const = default;
};

// Where the runner gets the schedules. Called once per new minute from the runner task only.
class ScheduleSource {
 public:
  virtual ~ScheduleSource() = default;
  // The schedules in file order, read afresh; an empty list when there is nothing usable. Never fails.
  virtual std::vector<Schedule> load() = 0;
};

}  // namespace tavrel::domain
