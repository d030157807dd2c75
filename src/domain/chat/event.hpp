#pragma once
// The events pushed to every client on the event stream, tagged by "type".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/chat/message.hpp"
#include "domain/chat/queue.hpp"
#include "domain/surface/surface.hpp"
#include "domain/chat/thread.hpp"

namespace tavrel::domain {

namespace chat_event {
struct ThreadOpened {
  Thread thread;
};
struct ThreadUpdated {
  Thread thread;
};
struct MessageStarted {
  Message message;
};
struct MessageDelta {
  std::string thread_id;
  std::string message_id;
  std::string delta;
};
struct MessageEnded {
  std::string thread_id;
  std::string message_id;
  bool ok = false;
  std::optional<Turn> turn;  // left out when the turn produced no statistics
};
struct Suggested {
  std::string thread_id;
  std::string message_id;
  std::vector<std::string> items;
};
struct PrefsUpdated {
  std::string key;
  std::string value;  // the stored value text, sent as one string
  std::int64_t rev = 0;
};
struct QueueUpdated {
  std::string thread_id;
  std::vector<Queued> items;  // everything that now waits
};
struct Surface {
  std::string thread_id;
  ::tavrel::domain::Surface surface;
};
struct SurfaceQuery {
  std::string request_id;
  std::string thread_id;
  ::tavrel::domain::SurfaceQuery query;
};
struct CardsUpdated {
  std::uint64_t rev = 0;  // fingerprint of the deck
  std::uint64_t count = 0;
  std::uint64_t running = 0;
};
struct FleetUpdated {
  std::int64_t at_ms = 0;
};
struct Heartbeat {
  std::int64_t at_ms = 0;
};
}  // namespace chat_event

using ChatEvent =
    std::variant<chat_event::ThreadOpened, chat_event::ThreadUpdated, chat_event::MessageStarted,
                 chat_event::MessageDelta, chat_event::MessageEnded, chat_event::Suggested, chat_event::PrefsUpdated,
                 chat_event::QueueUpdated, chat_event::Surface, chat_event::SurfaceQuery, chat_event::CardsUpdated,
                 chat_event::FleetUpdated, chat_event::Heartbeat>;

// The type text of an event ("thread_opened" ...), also the event name on the stream.
std::string_view type_text(const ChatEvent& e);

// The thread an event concerns; none for preferences, cards, fleet and heartbeat events.
std::optional<std::string_view> thread_of(const ChatEvent& e);

}  // namespace tavrel::domain
