#pragma once
// The one-line summaries of tool calls and tool results that stand in an answer. The rules are the domain's;
// the engine reaches them only through these two calls.
#include <optional>
#include <string>
#include <string_view>

#include "support/core/json.hpp"

namespace tavrel::adapters::claude_cli_engine::tool_lines {

// The transcript text of a tool call; `input` is null when the call carried none.
std::string summarize_tool_use(std::string_view name, const json::Value* input);
// The line of a tool result; none when the text has no non-blank line.
std::optional<std::string> summarize_tool_result(std::string_view text, bool is_error);

}  // namespace tavrel::adapters::claude_cli_engine::tool_lines
