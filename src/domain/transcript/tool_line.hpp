#pragma once
// The transcript lines of tool work inside an answer: written by the stream reader, removed again
// when the answer is used as plain conversation.
#include <optional>
#include <string>
#include <string_view>

#include "support/core/json/json.hpp"

namespace tavrel::domain {

inline constexpr std::string_view kToolCallMark = "⏺ ";
inline constexpr std::string_view kToolResultMark = "  ⎿ ";
inline constexpr std::string_view kToolNoteMark = "  ✎ ";
inline constexpr std::string_view kToolDiffMark = "  ± ";

// The transcript of a tool call: "⏺ Name(value)", then a description line and diff lines where the tool
// has them. The input is the call's JSON input (none when the call had none).
std::string summarize_tool_use(std::string_view name, const json::Value* input);

// The text of a value inside a tool input: a string's content, "" for null or none, else compact JSON.
std::string value_text(const json::Value* v);

// The line of a tool result: its first non-blank line (cut at 160), the count of further lines,
// "⚠️ " in front when the tool failed; none when the text has no non-blank line.
std::optional<std::string> summarize_tool_result(std::string_view result, bool is_error);

// The text without its transcript lines.
std::string strip_tool_lines(std::string_view text);

// True when the line starts with one of the four transcript marks.
bool is_tool_line(std::string_view line);

}  // namespace tavrel::domain
