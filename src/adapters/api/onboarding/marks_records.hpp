#pragma once
// Request records of the marks and preferences routes: a workspace entry and the prefs query. The
// marks body itself is the domain's DisplayUpdate.
#include <optional>
#include <string>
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

}  // namespace tavrel::adapters::http_marks

template <>
struct tavrel::json::Describe<tavrel::adapters::http_marks::WsQuery> {
  using T = tavrel::adapters::http_marks::WsQuery;
  static constexpr std::string_view name = "WsQuery";
  static constexpr auto fields = std::tuple{json::field("ws", &T::ws)};
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_marks::WsQuery)
