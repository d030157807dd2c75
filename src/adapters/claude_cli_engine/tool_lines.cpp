#include "adapters/claude_cli_engine/tool_lines.hpp"

#include "support/core/text.hpp"

namespace tavrel::adapters::claude_cli_engine::tool_lines {

// FIXME: minimal stand-in until the domain's tool-line summaries are in; then both calls forward to
// domain::summarize_tool_use and domain::summarize_tool_result. It keeps only the marks and the first line.

std::string summarize_tool_use(std::string_view name, const json::Value* input) {
  (void)input;
  return "⏺ " + std::string(name);
}

std::optional<std::string> summarize_tool_result(std::string_view result, bool is_error) {
  while (!result.empty()) {
    std::size_t nl = result.find('\n');
    std::string_view line = text::trim(result.substr(0, nl));
    if (!line.empty()) return std::string("  ⎿ ") + (is_error ? "⚠️ " : "") + text::cut(line, 160);
    if (nl == std::string_view::npos) break;
    result.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

}  // namespace tavrel::adapters::claude_cli_engine::tool_lines
