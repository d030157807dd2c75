#include "domain/marks/workspace.hpp"

#include <algorithm>

#include "domain/marks/workspace_json.hpp"
#include "support/core/text.hpp"

TAVREL_JSON_DEFINE(tavrel::domain::Workspace)
TAVREL_JSON_DEFINE(std::vector<tavrel::domain::Workspace>)

namespace tavrel::domain::workspace {
namespace {

bool is_workspace_id(std::string_view id) {
  if (id.empty() || id.size() > max_id_bytes) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string quoted_rule(std::string_view before, std::string_view value, std::string_view after) {
  return std::string(before) + "`" + std::string(value) + "`" + std::string(after);
}

}  // namespace

std::vector<Workspace> default_list() { return {Workspace{std::string(default_id), "기본"}}; }

std::expected<std::vector<Workspace>, std::string> validate_list(const std::vector<Workspace>& list) {
  using Err = std::unexpected<std::string>;
  if (list.empty() || list.size() > max_workspaces) {
    return Err("워크스페이스는 1~" + std::to_string(max_workspaces) + "개여야 해요");
  }
  if (list.front().id != default_id) return Err("기본 워크스페이스(default)가 맨 앞에 있어야 해요");
  std::vector<Workspace> kept;
  for (const auto& entry : list) {
    if (!is_workspace_id(entry.id)) return Err(quoted_rule("id ", entry.id, " 는 영문, 숫자, -, _ 로 40자까지 쓸 수 있어요"));
    const std::string name(text::trim(entry.name));
    const std::size_t chars = text::char_count(name);
    if (chars < 1 || chars > max_name_chars) return Err("이름은 1~" + std::to_string(max_name_chars) + "자여야 해요");
    if (std::ranges::any_of(kept, [&](const Workspace& w) { return w.id == entry.id; })) {
      return Err(quoted_rule("id ", entry.id, " 가 겹쳐요"));
    }
    if (std::ranges::any_of(kept, [&](const Workspace& w) { return w.name == name; })) {
      return Err(quoted_rule("이름 ", name, " 이 겹쳐요"));
    }
    kept.push_back(Workspace{entry.id, name});
  }
  return kept;
}

std::vector<Workspace> parse_list(const std::optional<std::string>& stored) {
  if (!stored) return default_list();
  auto read = json::from_json_text<std::vector<Workspace>>(*stored);
  if (!read) return default_list();
  auto checked = validate_list(*read);
  if (!checked) return default_list();
  return std::move(*checked);
}

std::string chip_set_key(std::string_view id) {
  if (id == default_id) return "macros";
  return "macros@" + std::string(id);
}

}  // namespace tavrel::domain::workspace
