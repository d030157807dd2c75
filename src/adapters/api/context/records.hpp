#pragma once
// The query of the context-file view.
#include <string>

#include "support/core/json/record.hpp"

namespace tavrel::adapters::http_context {

// Which context file to show.
struct Open {
  std::string path;  // required; may be empty
  bool operator==(const Open&) const = default;
};

}  // namespace tavrel::adapters::http_context

template <>
struct tavrel::json::Describe<tavrel::adapters::http_context::Open> {
  using T = tavrel::adapters::http_context::Open;
  static constexpr std::string_view name = "Open";
  static constexpr auto fields = std::tuple{json::field("path", &T::path)};
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_context::Open)
