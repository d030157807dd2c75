#include "adapters/api/onboarding/marks_records.hpp"

#include "support/core/text.hpp"

TAVREL_JSON_DEFINE(tavrel::adapters::http_marks::WsQuery)

namespace tavrel::adapters::http_marks {
namespace {

// The member of a body read as a list record; none when it is missing, no array or of another form.
template <class List>
std::optional<List> member_as(const json::Value& body, std::string_view key) {
  const json::Value* member = body.find(key);
  if (member == nullptr || !member->is_array()) return std::nullopt;
  auto read = json::from_value<List>(*member);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace

std::optional<std::vector<Workspace>> read_workspace_list(const json::Value& body) {
  return member_as<std::vector<Workspace>>(body, "workspaces");
}

std::optional<TabChange> read_tab_change(const json::Value& body) {
  auto names = member_as<std::vector<std::string>>(body, "tabs");
  if (!names) return std::nullopt;
  TabChange change{std::move(*names), {}};
  if (const json::Object* rename = body.get("rename").if_object()) {
    for (const auto& [from, to] : *rename)
      if (const std::string* name = to.if_string()) change.renames.emplace_back(from, std::string(text::trim(*name)));
  }
  return change;
}

std::expected<ChipSetBody, std::string_view> read_chip_set(const json::Value& body) {
  const json::Value* macros = body.find("macros");
  if (macros == nullptr) return std::unexpected(std::string_view("macros 가 없어요"));
  if (!macros->is_array()) return std::unexpected(std::string_view("macros 는 배열이어야 해요"));
  const std::string* ws_given = body.get("ws").if_string();
  return ChipSetBody{macros, ws_given ? *ws_given : std::string(domain::workspace::default_id)};
}

}  // namespace tavrel::adapters::http_marks
