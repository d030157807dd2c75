#include "adapters/events/mark.hpp"

#include <algorithm>

#include "adapters/events/stream.hpp"

namespace tavrel::adapters::events {

bool holds_open_answer(const app::StreamMark& mark) {
  return std::ranges::any_of(mark.answers, [](const app::StreamMark::Answer& a) { return !a.ended; });
}

void show_as_of(const app::StreamMark& mark, std::vector<domain::Message>& messages) {
  for (const auto& answer : mark.answers) {
    if (answer.ended) continue;
    auto it = std::ranges::find(messages, answer.message_id, &domain::Message::id);
    if (it == messages.end()) continue;
    it->text = answer.text;
    it->delivery = domain::Delivery::streaming;
    it->turn.reset();
  }
}

std::string mark_id(const app::StreamMark& mark) { return format_event_id(mark.boot_id, mark.seq); }

}  // namespace tavrel::adapters::events
