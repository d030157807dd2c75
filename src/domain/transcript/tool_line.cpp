#include "domain/transcript/tool_line.hpp"

#include <vector>

#include "domain/transcript/diff.hpp"
#include "domain/text/scan.hpp"
#include "support/core/text.hpp"

namespace tavrel::domain {

namespace {

// A key of the input object; none when the input is missing or no object.
const json::Value* lookup(const json::Value* input, std::string_view key) {
  return input ? input->find(key) : nullptr;
}

// The value of the first key, or of the second when the first key is missing (a null first stays).
std::string first_present(const json::Value* input, std::string_view key, std::string_view fallback) {
  const json::Value* v = lookup(input, key);
  return value_text(v ? v : lookup(input, fallback));
}

// A string value's text; any other value (or none) is empty.
std::string_view string_of(const json::Value* input, std::string_view key) {
  const json::Value* v = lookup(input, key);
  return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (name == n) return true;
  return false;
}

std::string summary_value(std::string_view name, const json::Value* input) {
  if (is_one_of(name, {"Read", "Edit", "Write", "MultiEdit", "NotebookEdit"}))
    return first_present(input, "file_path", "notebook_path");
  if (is_one_of(name, {"Bash", "BashOutput"})) return value_text(lookup(input, "command"));
  if (name == "Grep") {
    const json::Value* path = lookup(input, "path");
    std::string out = value_text(lookup(input, "pattern"));
    if (path && !path->is_null()) out += " in " + value_text(path);
    return out;
  }
  if (name == "Glob") return value_text(lookup(input, "pattern"));
  if (name == "Task") return first_present(input, "description", "subagent_type");
  if (is_one_of(name, {"Skill", "SlashCommand"})) return first_present(input, "skill", "command");
  if (name == "WebFetch") return value_text(lookup(input, "url"));
  if (name == "WebSearch") return value_text(lookup(input, "query"));
  if (name == "TodoWrite") {
    const json::Value* todos = lookup(input, "todos");
    return todos && todos->is_array() ? std::to_string(todos->size()) + "개 항목" : std::string();
  }
  if (input && input->is_object()) {
    std::string keys;  // the object keeps its keys in ascending byte order
    for (const auto& [k, v] : input->as_object()) {
      if (!keys.empty()) keys += ',';
      keys += k;
    }
    return keys;
  }
  return value_text(input);
}

std::vector<std::string> diff_of(std::string_view name, const json::Value* input) {
  if (name == "Edit") return diff::line_diff(string_of(input, "old_string"), string_of(input, "new_string"));
  if (name == "NotebookEdit") return diff::line_diff(string_of(input, "old_source"), string_of(input, "new_source"));
  if (name == "Write") return diff::added_lines(string_of(input, "content"));
  if (name == "MultiEdit") {
    const json::Value* edits = lookup(input, "edits");
    if (edits && edits->is_array()) return diff::edits_diff(edits->as_array());
  }
  return {};
}

// Lines joined with " ⏎ ", each without trailing white space, the whole trimmed.
std::string flatten(std::string_view value) {
  std::string out;
  bool first = true;
  for (auto piece : scan::lines(value)) {
    if (!first) out += " ⏎ ";
    out += text::trim_end(piece);
    first = false;
  }
  return std::string(text::trim(out));
}

}  // namespace

std::string value_text(const json::Value* v) {
  if (!v || v->is_null()) return {};
  if (v->is_string()) return v->as_string();
  return json::write(*v);
}

std::string summarize_tool_use(std::string_view name, const json::Value* input) {
  std::string out(kToolCallMark);
  out += name;
  auto value = flatten(summary_value(name, input));
  if (!value.empty()) {
    out += '(';
    out += value;
    out += ')';
  }
  if (name != "Task") {
    const json::Value* note = lookup(input, "description");
    if (!note || !note->is_string()) note = lookup(input, "reason");
    if (note && note->is_string()) {
      const std::string& s = note->as_string();
      auto line = text::trim(std::string_view(s).substr(0, s.find('\n')));
      if (!line.empty()) {
        out += '\n';
        out += kToolNoteMark;
        out += line;
      }
    }
  }
  for (const auto& l : diff_of(name, input)) {
    out += '\n';
    out += kToolDiffMark;
    out += l;
  }
  return out;
}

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
