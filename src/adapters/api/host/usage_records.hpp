#pragma once
// The query of the usage report.
#include <cstdint>
#include <optional>

#include "support/core/json/record.hpp"

namespace tavrel::adapters::http_usage {

struct UsageQuery {
  std::optional<std::uint32_t> days;  // window in calendar days
  std::optional<std::uint64_t> top;   // length of the thread and answer lists
  bool operator==(const UsageQuery&) const = default;
};

}  // namespace tavrel::adapters::http_usage

template <>
struct tavrel::json::Describe<tavrel::adapters::http_usage::UsageQuery> {
  using T = tavrel::adapters::http_usage::UsageQuery;
  static constexpr std::string_view name = "UsageQuery";
  static constexpr auto fields = std::tuple{json::field("days", &T::days), json::field("top", &T::top)};
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_usage::UsageQuery)
