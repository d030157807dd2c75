#pragma once
// The query of the context-file view, and the answers of the report and of the file view.
#include <string>
#include <vector>

#include "adapters/context/file_view.hpp"
#include "adapters/context/items.hpp"
#include "support/core/json/json.hpp"
#include "support/core/json/record.hpp"

namespace tavrel::adapters::http_context {

// Which context file to show.
struct Open {
  std::string path;  // required; may be empty
  bool operator==(const Open&) const = default;
};

// The answer of GET /api/context: {always_bytes, count, groups}.
json::Value report_value(const std::vector<context::Group>& groups);

// The answer of GET /api/context/file: {bytes, limit, path, siblings, text, truncated}.
json::Value view_value(const context::OpenedFile& file, const std::vector<context::Sibling>& siblings);

}  // namespace tavrel::adapters::http_context

template <>
struct tavrel::json::Describe<tavrel::adapters::http_context::Open> {
  using T = tavrel::adapters::http_context::Open;
  static constexpr std::string_view name = "Open";
  static constexpr auto fields = std::tuple{json::field("path", &T::path)};
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_context::Open)
