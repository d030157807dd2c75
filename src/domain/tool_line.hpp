#pragma once
// The transcript lines of tool work inside an answer: written by the stream reader, removed again
// when the answer is used as plain conversation.
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::domain {

inline constexpr std::string_view kToolCallMark = "⏺ ";
inline constexpr std::string_view kToolResultMark = "  ⎿ ";
inline constexpr std::string_view kToolNoteMark = "  ✎ ";
inline constexpr std::string_view kToolDiffMark = "  ± ";

// The line of a tool result: its first non-blank line (cut at 160), the count of further lines,
// "⚠️ " in front when the tool failed; none when the text has no non-blank line.
std::optional<std::string> summarize_tool_result(std::string_view result, bool is_error);

// The text without its transcript lines.
std::string strip_tool_lines(std::string_view text);

// True when the line starts with one of the four transcript marks.
bool is_tool_line(std::string_view line);

}  // namespace tavrel::domain
