#include "domain/chat/event_json.hpp"

TAVREL_JSON_DEFINE(tavrel::domain::ChatEvent)

namespace tavrel::domain::chat_event {

void append_json(std::string& out, const ChatEvent& e) { json::append_json_text(out, e); }

std::string to_json(const ChatEvent& e) { return json::to_json_text(e); }

}  // namespace tavrel::domain::chat_event
