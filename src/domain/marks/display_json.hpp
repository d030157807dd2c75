#pragma once
// JSON forms of the display marks: every mark always written (null when empty); an update reads
// channel, alias and read time in three states (left out keeps, null clears, a value sets).
#include "domain/marks/display.hpp"
#include "support/core/json/record.hpp"

template <>
struct tavrel::json::Describe<tavrel::domain::Display> {
  using T = tavrel::domain::Display;
  static constexpr std::string_view name = "Display";
  static constexpr auto fields = std::tuple{
      json::field("archived", &T::archived),     json::field("pinned", &T::pinned),
      json::field("channel", &T::channel),       json::field("alias", &T::alias),
      json::field("read_at_ms", &T::read_at_ms), json::field("unread", &T::unread),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::Display)

template <>
struct tavrel::json::Describe<tavrel::domain::DisplayUpdate> {
  using T = tavrel::domain::DisplayUpdate;
  static constexpr std::string_view name = "DisplayUpdate";
  static constexpr auto fields = std::tuple{
      json::field("archived", &T::archived),     json::field("pinned", &T::pinned),
      json::field("channel", &T::channel),       json::field("alias", &T::alias),
      json::field("read_at_ms", &T::read_at_ms), json::field("unread", &T::unread),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::DisplayUpdate)
