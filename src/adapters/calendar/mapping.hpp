#pragma once
// The two conversions between Google Calendar's event resource and the flat event the hub's clients see
// (`CalendarEvent`) or send. Pure, never fail.
#include <cstddef>
#include <string_view>

#include "support/core/json/json.hpp"

namespace tavrel::adapters::google_calendar {

// The hub's calendar zone, named towards Google for timed events.
inline constexpr std::string_view kZoneName = "Asia/Seoul";
// The title of an event without one.
inline constexpr std::string_view kNoTitle = "(제목 없음)";
// Longest title or place sent to Google, in characters.
inline constexpr std::size_t kMaxTextChars = 500;

// One Google event resource as a `CalendarEvent`: {all_day, end, id, location, meet, recurring, start, title,
// url}. Times pass through as Google wrote them (`dateTime`, else `date`, else null).
json::Value map_event(const json::Value& event);

// A client's create (`for_create`) or change request as the Google event resource to send: `summary` and
// `location` when given, `start` and `end` only when both are texts. A change also nulls the other time form
// so that switching between whole-day and timed clears it at Google. A request that is no object gives {}.
json::Value event_body(const json::Value& request, bool for_create);

}  // namespace tavrel::adapters::google_calendar
