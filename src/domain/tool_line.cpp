#include "domain/tool_line.hpp"

#include <vector>

#include "domain/scan.hpp"
#include "support/core/text.hpp"

namespace tavrel::domain {

std::optional<std::string> summarize_tool_result(std::string_view result, bool is_error) {
  std::optional<std::string_view> head;
  std::size_t more = 0;
  for (auto l : scan::lines(result)) {
    auto t = text::trim(l);
    if (t.empty()) continue;
    if (!head)
      head = t;
    else
      ++more;
  }
  if (!head) return std::nullopt;
  std::string out(kToolResultMark);
  if (is_error) out += "⚠️ ";
  out += text::cut(*head, 160);
  if (more > 0) out += " …+" + std::to_string(more) + "줄";
  return out;
}

std::string strip_tool_lines(std::string_view text) {
  auto lines = scan::lines(text);
  if (!text.empty() && text.back() == '\n') lines.pop_back();  // a final line feed ends the last line
  std::string out;
  bool first = true;
  for (auto l : lines) {
    if (is_tool_line(l)) continue;
    if (!first) out += '\n';
    out += l;
    first = false;
  }
  return out;
}

bool is_tool_line(std::string_view line) {
  for (auto mark : {kToolCallMark, kToolResultMark, kToolDiffMark, kToolNoteMark})
    if (line.substr(0, mark.size()) == mark) return true;
  return false;
}

}  // namespace tavrel::domain
