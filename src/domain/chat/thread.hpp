#pragma once
// A conversation of the hub, and the text rules that give it a title, preview, label and recap.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/marks/display.hpp"

namespace tavrel::domain {

enum class ThreadState { running, idle, failed };

struct Thread {
  std::string id;  // UUID v7 text
  std::string title;
  ThreadState state = ThreadState::idle;
  std::string preview;
  std::int64_t updated_at_ms = 0;  // ms since the epoch
  std::uint32_t message_count = 0;
  Display marks;
  bool operator==(const Thread&) const = default;
};

namespace thread {

// A thread opened by a message: titled and previewed from the text, running, channel from the title when it
// names one of `channels` (the hub's known names). The id is a fresh UUID v7 text that the caller makes.
Thread new_thread(std::string_view text, std::int64_t now_ms, std::string id, const std::vector<std::string>& channels);

// The title of a thread opened by this message; never empty ("새 대화" when nothing is usable).
std::string title_from_text(std::string_view text);

// The message on one line (white space collapsed), cut to 80 characters.
std::string preview_of(std::string_view text);

// The preview a thread takes from an answer that ended well (`answer` without its tool lines): its preview, or
// "답변 완료" when it says nothing.
std::string answer_preview(std::string_view answer);

// The title a rename pins: blanks around it go, and a title of blanks only is no title (the rename unpins).
std::optional<std::string> pinned_title(const std::optional<std::string>& asked);

// The first n characters, followed by "…" only when something was cut.
std::string truncate_chars(std::string_view text, std::size_t n);

// A short name for logs and engine labels: alias or title without its channel tag, 24 characters.
std::string label(const Thread& t);

// The title without a leading "[tag]" (start trimmed); the title itself when nothing follows the tag.
std::string strip_channel_tag(std::string_view title);

// True when the text opens with a "[...]" tag.
bool starts_with_tag(std::string_view text);

// The line from its last title label ("새 제목:" ...) on.
std::string strip_title_label(std::string_view line);

// A title read from one line of the title model's reply, or none when the line is not a title.
std::optional<std::string> parse_title_reply(std::string_view line);

// At most two recap lines of 44 characters from the recap model's reply; none when nothing is left.
std::optional<std::string> recap_text(std::string_view reply);

}  // namespace thread
}  // namespace tavrel::domain
