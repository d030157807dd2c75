#pragma once
// JSON forms of messages and turn statistics: an optional field that holds nothing is left out.
#include "domain/chat/message.hpp"
#include "support/core/json/record.hpp"

template <>
struct tavrel::json::Describe<tavrel::domain::Author> {
  static constexpr std::string_view name = "Author";
  static constexpr std::string_view words[] = {"user", "agent", "system"};
};
TAVREL_JSON_DECLARE(tavrel::domain::Author)

template <>
struct tavrel::json::Describe<tavrel::domain::Delivery> {
  static constexpr std::string_view name = "Delivery";
  static constexpr std::string_view words[] = {"streaming", "done", "failed"};
};
TAVREL_JSON_DECLARE(tavrel::domain::Delivery)

template <>
struct tavrel::json::Describe<tavrel::domain::Usage> {
  using T = tavrel::domain::Usage;
  static constexpr std::string_view name = "Usage";
  static constexpr auto fields = std::tuple{
      json::field("input", &T::input),
      json::field("cached", &T::cached),
      json::field("output", &T::output),
      json::field("cost_micros", &T::cost_micros, json::omit_empty),
      json::field("tool_turns", &T::tool_turns, json::omit_empty),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::Usage)

template <>
struct tavrel::json::Describe<tavrel::domain::Turn> {
  using T = tavrel::domain::Turn;
  static constexpr std::string_view name = "Turn";
  static constexpr auto fields = std::tuple{
      json::field("elapsed_ms", &T::elapsed_ms),
      json::field("context_tokens", &T::context_tokens, json::omit_empty),
      json::field("context_pct", &T::context_pct, json::omit_empty),
      json::field("usage", &T::usage, json::omit_empty),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::Turn)

template <>
struct tavrel::json::Describe<tavrel::domain::Message> {
  using T = tavrel::domain::Message;
  static constexpr std::string_view name = "Message";
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("thread_id", &T::thread_id),
      json::field("author", &T::author),
      json::field("text", &T::text),
      json::field("delivery", &T::delivery),
      json::field("created_at_ms", &T::created_at_ms),
      json::field("attachments", &T::attachments),
      json::field("turn", &T::turn, json::omit_empty),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::Message)
