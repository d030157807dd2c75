#pragma once
// Request records of the marks and preferences routes: a workspace entry and the prefs query, and what the
// routes read of the bodies they check by hand (workspaces, tabs, a chip set). The marks body itself is the
// domain's DisplayUpdate.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/marks/display_json.hpp"
#include "domain/marks/workspace_json.hpp"
#include "support/core/json/record.hpp"

namespace tavrel::adapters::http_marks {

// One entry of a workspace list, as given to the workspaces route and as stored.
using Workspace = domain::Workspace;

struct WsQuery {
  std::optional<std::string> ws;  // the workspace whose preferences are asked for
  bool operator==(const WsQuery&) const = default;
};

// The `workspaces` of a PUT /api/workspaces body as {id, name} entries (not yet checked against the list rules);
// none when it is missing, no array or of another form.
std::optional<std::vector<Workspace>> read_workspace_list(const json::Value& body);

// What a PUT /api/tabs body asks for: the `tabs` texts, and the renames {old: new} of `rename` whose new name is a
// text (trimmed), in key order; none when `tabs` is missing or no array of texts.
struct TabChange {
  std::vector<std::string> tabs;
  std::vector<std::pair<std::string, std::string>> renames;
};
std::optional<TabChange> read_tab_change(const json::Value& body);

// What a PUT /api/prefs body gives: its `macros` array and the workspace `ws` ("default" when it is no text), or the
// refusal's user text ("macros 가 없어요", "macros 는 배열이어야 해요").
struct ChipSetBody {
  const json::Value* macros = nullptr;  // inside the body
  std::string ws;
};
std::expected<ChipSetBody, std::string_view> read_chip_set(const json::Value& body);

}  // namespace tavrel::adapters::http_marks

template <>
struct tavrel::json::Describe<tavrel::adapters::http_marks::WsQuery> {
  using T = tavrel::adapters::http_marks::WsQuery;
  static constexpr std::string_view name = "WsQuery";
  static constexpr auto fields = std::tuple{json::field("ws", &T::ws)};
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_marks::WsQuery)
