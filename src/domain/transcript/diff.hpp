#pragma once
// Compact line diffs of the edits an answer makes, for the tool transcript.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/core/json/json.hpp"

namespace tavrel::domain::diff {

inline constexpr std::size_t kTableLimit = 360'000;  // old lines × new lines of the full diff
inline constexpr std::size_t kContext = 2;           // unchanged lines shown around a change
inline constexpr std::size_t kLineWidth = 200;       // characters of a display line, tag not counted
inline constexpr std::size_t kLineCount = 80;        // display lines kept

// A text's lines: one trailing line feed dropped, then split at each line feed (empty text: none).
std::vector<std::string_view> split_lines(std::string_view text);

// The display line of one operation: tag (' ', '-', '+'), the line with tabs as two spaces, cut at 200.
std::string format_line(char tag, std::string_view line);

// At most 80 lines; the dropped ones summed up in one "⋯ 그 밖에 N줄" line.
void cap_lines(std::vector<std::string>& lines);

// The display lines of changing old into new, with two lines of context; empty when nothing changed.
std::vector<std::string> line_diff(std::string_view old_text, std::string_view new_text);

// Every line of the text as an added line.
std::vector<std::string> added_lines(std::string_view text);

// The diffs of edit records ({"old_string", "new_string"}; a missing or non-text value is empty), one
// after the other, each with its own context and count limit.
std::vector<std::string> edits_diff(std::span<const json::Value> edits);

}  // namespace tavrel::domain::diff
