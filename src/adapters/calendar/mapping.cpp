#include "adapters/calendar/mapping.hpp"

#include <string>

#include "support/core/text.hpp"

namespace tavrel::adapters::google_calendar {
namespace {

// The text at a member, or nullptr.
const std::string* text_at(const json::Value& v, std::string_view key) { return v.get(key).if_string(); }

json::Value text_or_null(const std::string* s) { return s ? json::Value(*s) : json::Value(nullptr); }

// `dateTime`, else `date`, else null.
json::Value when(const json::Value& time) {
  if (const auto* t = text_at(time, "dateTime")) return *t;
  return text_or_null(text_at(time, "date"));
}

// A text cut to its first 500 characters; any other value as its compact JSON text, whole.
std::string as_resource_text(const json::Value& v) {
  if (const auto* s = v.if_string()) return std::string(text::take_chars(*s, kMaxTextChars));
  return json::write(v);
}

json::Value time_member(const std::string& t, bool all_day, bool for_create) {
  json::Value out = json::Value::object();
  if (all_day) {
    out["date"] = std::string(text::take_chars(t, 10));
    if (!for_create) out["dateTime"] = nullptr;
  } else {
    out["dateTime"] = t;
    out["timeZone"] = std::string(kZoneName);
    if (!for_create) out["date"] = nullptr;
  }
  return out;
}

}  // namespace

json::Value map_event(const json::Value& event) {
  const json::Value& start = event.get("start");
  const std::string* summary = text_at(event, "summary");
  const std::string* recurring = text_at(event, "recurringEventId");
  return json::Value::object({
      {"all_day", start.is_object() && start.contains("date") && !start.contains("dateTime")},
      {"end", when(event.get("end"))},
      {"id", text_or_null(text_at(event, "id"))},
      {"location", event.text_member("location")},
      {"meet", event.text_member("hangoutLink")},
      {"recurring", recurring != nullptr && !recurring->empty()},
      {"start", when(start)},
      {"title", summary && !summary->empty() ? *summary : std::string(kNoTitle)},
      {"url", event.text_member("htmlLink")},
  });
}

json::Value event_body(const json::Value& request, bool for_create) {
  json::Value out = json::Value::object();
  if (!request.is_object()) return out;
  if (const auto* title = request.find("title")) out["summary"] = as_resource_text(*title);
  if (const auto* location = request.find("location")) out["location"] = as_resource_text(*location);
  const std::string* start = text_at(request, "start");
  const std::string* end = text_at(request, "end");
  if (start && end) {
    const auto* flag = request.get("all_day").if_bool();
    bool all_day = flag && *flag;
    out["start"] = time_member(*start, all_day, for_create);
    out["end"] = time_member(*end, all_day, for_create);
  }
  return out;
}

}  // namespace tavrel::adapters::google_calendar
