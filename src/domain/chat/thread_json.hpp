#pragma once
// JSON form of a thread: all seven keys always written, the marks as their own object.
#include "domain/marks/display_json.hpp"
#include "domain/chat/thread.hpp"
#include "support/core/json/record.hpp"

template <>
struct tavrel::json::Describe<tavrel::domain::ThreadState> {
  static constexpr std::string_view name = "ThreadState";
  static constexpr std::string_view words[] = {"running", "idle", "failed"};
};
TAVREL_JSON_DECLARE(tavrel::domain::ThreadState)

template <>
struct tavrel::json::Describe<tavrel::domain::Thread> {
  using T = tavrel::domain::Thread;
  static constexpr std::string_view name = "Thread";
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("title", &T::title),
      json::field("state", &T::state),
      json::field("preview", &T::preview),
      json::field("updated_at_ms", &T::updated_at_ms),
      json::field("message_count", &T::message_count),
      json::field("marks", &T::marks),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::Thread)
