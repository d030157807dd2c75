#pragma once
// JSON form of a chat event: one compact object, "type" first, then the variant's fields in order,
// embedded records in their compact forms. Events are only written.
#include "domain/chat/event.hpp"
#include "domain/chat/message_json.hpp"
#include "domain/chat/queue_json.hpp"
#include "domain/surface/surface_json.hpp"
#include "domain/chat/thread_json.hpp"
#include "support/core/json/record.hpp"

namespace tavrel::domain::chat_event {

// Appends the event's JSON text (the data of one server-sent event).
void append_json(std::string& out, const ChatEvent& e);
std::string to_json(const ChatEvent& e);

}  // namespace tavrel::domain::chat_event

template <>
struct tavrel::json::Describe<tavrel::domain::chat_event::ThreadOpened> {
  using T = tavrel::domain::chat_event::ThreadOpened;
  static constexpr auto fields = std::tuple{json::field("thread", &T::thread)};
};
template <>
struct tavrel::json::Describe<tavrel::domain::chat_event::ThreadUpdated> {
  using T = tavrel::domain::chat_event::ThreadUpdated;
  static constexpr auto fields = std::tuple{json::field("thread", &T::thread)};
};
template <>
struct tavrel::json::Describe<tavrel::domain::chat_event::MessageStarted> {
  using T = tavrel::domain::chat_event::MessageStarted;
  static constexpr auto fields = std::tuple{json::field("message", &T::message)};
};
template <>
struct tavrel::json::Describe<tavrel::domain::chat_event::MessageDelta> {
  using T = tavrel::domain::chat_event::MessageDelta;
  static constexpr auto fields = std::tuple{
      json::field("thread_id", &T::thread_id),
      json::field("message_id", &T::message_id),
      json::field("delta", &T::delta),
  };
};
template <>
struct tavrel::json::Describe<tavrel::domain::chat_event::MessageEnded> {
  using T = tavrel::domain::chat_event::MessageEnded;
  static constexpr auto fields = std::tuple{
      json::field("thread_id", &T::thread_id),
      json::field("message_id", &T::message_id),
      json::field("ok", &T::ok),
      json::field("turn", &T::turn, json::omit_empty),
  };
};
template <>
struct tavrel::json::Describe<tavrel::domain::chat_event::Suggested> {
  using T = tavrel::domain::chat_event::Suggested;
  static constexpr auto fields = std::tuple{
      json::field("thread_id", &T::thread_id),
      json::field("message_id", &T::message_id),
      json::field("items", &T::items),
  };
};
template <>
struct tavrel::json::Describe<tavrel::domain::chat_event::PrefsUpdated> {
  using T = tavrel::domain::chat_event::PrefsUpdated;
  static constexpr auto fields = std::tuple{
      json::field("key", &T::key),
      json::field("value", &T::value),
      json::field("rev", &T::rev),
  };
};
template <>
struct tavrel::json::Describe<tavrel::domain::chat_event::QueueUpdated> {
  using T = tavrel::domain::chat_event::QueueUpdated;
  static constexpr auto fields = std::tuple{json::field("thread_id", &T::thread_id), json::field("items", &T::items)};
};
template <>
struct tavrel::json::Describe<tavrel::domain::chat_event::Surface> {
  using T = tavrel::domain::chat_event::Surface;
  static constexpr auto fields = std::tuple{json::field("thread_id", &T::thread_id), json::field("surface", &T::surface)};
};
template <>
struct tavrel::json::Describe<tavrel::domain::chat_event::SurfaceQuery> {
  using T = tavrel::domain::chat_event::SurfaceQuery;
  static constexpr auto fields = std::tuple{
      json::field("request_id", &T::request_id),
      json::field("thread_id", &T::thread_id),
      json::field("query", &T::query),
  };
};
template <>
struct tavrel::json::Describe<tavrel::domain::chat_event::CardsUpdated> {
  using T = tavrel::domain::chat_event::CardsUpdated;
  static constexpr auto fields = std::tuple{
      json::field("rev", &T::rev),
      json::field("count", &T::count),
      json::field("running", &T::running),
  };
};
template <>
struct tavrel::json::Describe<tavrel::domain::chat_event::FleetUpdated> {
  using T = tavrel::domain::chat_event::FleetUpdated;
  static constexpr auto fields = std::tuple{json::field("at_ms", &T::at_ms)};
};
template <>
struct tavrel::json::Describe<tavrel::domain::chat_event::Heartbeat> {
  using T = tavrel::domain::chat_event::Heartbeat;
  static constexpr auto fields = std::tuple{json::field("at_ms", &T::at_ms)};
};

template <>
struct tavrel::json::Describe<tavrel::domain::ChatEvent> {
  static constexpr std::string_view name = "ChatEvent";
  static constexpr std::string_view tag = "type";
  static constexpr auto variants = std::tuple{
      json::variant<tavrel::domain::chat_event::ThreadOpened>("thread_opened", "ThreadOpened"),
      json::variant<tavrel::domain::chat_event::ThreadUpdated>("thread_updated", "ThreadUpdated"),
      json::variant<tavrel::domain::chat_event::MessageStarted>("message_started", "MessageStarted"),
      json::variant<tavrel::domain::chat_event::MessageDelta>("message_delta", "MessageDelta"),
      json::variant<tavrel::domain::chat_event::MessageEnded>("message_ended", "MessageEnded"),
      json::variant<tavrel::domain::chat_event::Suggested>("suggested", "Suggested"),
      json::variant<tavrel::domain::chat_event::PrefsUpdated>("prefs_updated", "PrefsUpdated"),
      json::variant<tavrel::domain::chat_event::QueueUpdated>("queue_updated", "QueueUpdated"),
      json::variant<tavrel::domain::chat_event::Surface>("surface", "Surface"),
      json::variant<tavrel::domain::chat_event::SurfaceQuery>("surface_query", "SurfaceQuery"),
      json::variant<tavrel::domain::chat_event::CardsUpdated>("cards_updated", "CardsUpdated"),
      json::variant<tavrel::domain::chat_event::FleetUpdated>("fleet_updated", "FleetUpdated"),
      json::variant<tavrel::domain::chat_event::Heartbeat>("heartbeat", "Heartbeat"),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::ChatEvent)
