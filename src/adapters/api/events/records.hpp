#pragma once
// The query of the chat event stream.
#include <optional>
#include <string>

#include "support/core/json/record.hpp"

namespace tavrel::adapters::http_events {

struct EventsQuery {
  std::optional<std::string> thread;  // only this thread's events
  std::optional<std::string> token;   // a view token, for clients that cannot send headers
  std::optional<std::string> last;    // the last event id the client saw
  bool operator==(const EventsQuery&) const = default;
};

}  // namespace tavrel::adapters::http_events

template <>
struct tavrel::json::Describe<tavrel::adapters::http_events::EventsQuery> {
  using T = tavrel::adapters::http_events::EventsQuery;
  static constexpr std::string_view name = "EventsQuery";
  static constexpr auto fields = std::tuple{
      json::field("thread", &T::thread),
      json::field("token", &T::token),
      json::field("last", &T::last),
  };
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_events::EventsQuery)
