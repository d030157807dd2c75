#pragma once
// How a read of a thread's messages meets the event stream: the read is taken after a stream mark and shows every
// answer the mark holds open as it stood at the mark, and its answer names the mark in a header. A client that
// applies only the events numbered after that id then holds each answer's text exactly once.
#include <string>
#include <string_view>
#include <vector>

#include "app/ports/event_bus.hpp"
#include "domain/chat/message.hpp"

namespace tavrel::adapters::events {

// The answer header of a read that a stream mark goes with: the mark as an event id ("<boot id>-<seq>").
inline constexpr std::string_view kMarkHeader = "x-last-event-id";

// Whether an answer was still streaming at the mark.
bool holds_open_answer(const app::StreamMark& mark);

// The messages of a read taken after `mark`, as of the mark: an answer open at the mark gets its text at the mark,
// delivery "streaming" and no turn statistics (its message_ended comes after the mark). The others stay as read: an
// answer that ended at or before the mark was read whole, and one whose message_started comes after the mark is
// replaced by that event.
void show_as_of(const app::StreamMark& mark, std::vector<domain::Message>& messages);

// The header's value.
std::string mark_id(const app::StreamMark& mark);

}  // namespace tavrel::adapters::events
