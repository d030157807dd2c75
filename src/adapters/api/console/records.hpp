#pragma once
// The query of the console's recent-files route.
#include <cstdint>
#include <optional>

#include "support/core/json/record.hpp"

namespace tavrel::adapters::http_api {

struct FilesQuery {
  std::optional<std::uint32_t> limit;
  bool operator==(const FilesQuery&) const = default;
};

}  // namespace tavrel::adapters::http_api

template <>
struct tavrel::json::Describe<tavrel::adapters::http_api::FilesQuery> {
  using T = tavrel::adapters::http_api::FilesQuery;
  static constexpr std::string_view name = "FilesQuery";
  static constexpr auto fields = std::tuple{json::field("limit", &T::limit)};
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_api::FilesQuery)
