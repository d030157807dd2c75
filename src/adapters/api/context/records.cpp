#include "adapters/api/context/records.hpp"

#include <cstdint>
#include <utility>

#include "adapters/context/head.hpp"
#include "adapters/context/report.hpp"

TAVREL_JSON_DEFINE(tavrel::adapters::http_context::Open)

namespace tavrel::adapters::http_context {

json::Value report_value(const std::vector<context::Group>& groups) {
  json::Array list;
  std::uint64_t count = 0;
  for (const auto& group : groups) {
    list.push_back(context::to_value(group));
    count += group.items.size();
  }
  // Built member by member: an initializer list would copy every group.
  json::Object out;
  out.emplace("always_bytes", context::total_bytes(groups));
  out.emplace("count", count);
  out.emplace("groups", json::Value(std::move(list)));
  return json::Value(std::move(out));
}

json::Value view_value(const context::OpenedFile& file, const std::vector<context::Sibling>& siblings) {
  json::Array list;
  list.reserve(siblings.size());
  for (const auto& s : siblings) list.push_back(json::Value::object({{"bytes", s.bytes}, {"path", s.path}}));
  return json::Value::object({
      {"bytes", file.size},
      {"limit", context::kViewLimit},
      {"path", fs_context::path_text(file.path)},
      {"siblings", json::Value(std::move(list))},
      {"text", file.text},
      {"truncated", file.truncated},
  });
}

}  // namespace tavrel::adapters::http_context
