#pragma once
// The query of the host process list.
#include <cstdint>
#include <optional>

#include "support/core/json/record.hpp"

namespace tavrel::adapters::host {

struct ListQuery {
  std::optional<std::uint64_t> top;  // how many processes
  bool operator==(const ListQuery&) const = default;
};

}  // namespace tavrel::adapters::host

template <>
struct tavrel::json::Describe<tavrel::adapters::host::ListQuery> {
  using T = tavrel::adapters::host::ListQuery;
  static constexpr std::string_view name = "ListQuery";
  static constexpr auto fields = std::tuple{json::field("top", &T::top)};
};
TAVREL_JSON_DECLARE(tavrel::adapters::host::ListQuery)
