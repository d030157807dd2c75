#pragma once
// The JSON form of a workspace entry: an object {id, name} (other keys ignored) or an array of the two texts.
#include "domain/marks/workspace.hpp"
#include "support/core/json/record.hpp"

template <>
struct tavrel::json::Describe<tavrel::domain::Workspace> {
  using T = tavrel::domain::Workspace;
  static constexpr std::string_view name = "Workspace";
  static constexpr auto fields = std::tuple{json::field("id", &T::id), json::field("name", &T::name)};
};
TAVREL_JSON_DECLARE(tavrel::domain::Workspace)
TAVREL_JSON_DECLARE(std::vector<tavrel::domain::Workspace>)
