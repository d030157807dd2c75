#include "domain/chat/event.hpp"

#include <array>

namespace tavrel::domain {

std::string_view type_text(const ChatEvent& e) {
  static constexpr std::array<std::string_view, 13> kTypes = {
      "thread_opened", "thread_updated", "message_started", "message_delta", "message_ended",
      "suggested",     "prefs_updated",  "queue_updated",   "surface",       "surface_query",
      "cards_updated", "fleet_updated",  "heartbeat"};
  return kTypes[e.index()];
}

std::optional<std::string_view> thread_of(const ChatEvent& e) {
  return std::visit(
      [](const auto& v) -> std::optional<std::string_view> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (requires { v.thread; })
          return std::string_view(v.thread.id);
        else if constexpr (requires { v.message; })
          return std::string_view(v.message.thread_id);
        else if constexpr (requires { v.thread_id; })
          return std::string_view(v.thread_id);
        else {
          static_assert(std::is_class_v<V>);
          return std::nullopt;
        }
      },
      e);
}

}  // namespace tavrel::domain
