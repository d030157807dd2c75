#include "domain/marks/stored.hpp"

#include <utility>

namespace tavrel::domain::marks {

std::optional<json::Value> parse_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::vector<std::string> chip_names(const json::Value& macros) {
  std::vector<std::string> names;
  if (const json::Array* chips = macros.if_array()) {
    for (const auto& chip : *chips)
      if (const std::string* name = chip.get("이름").if_string()) names.push_back(*name);
  }
  return names;
}

std::vector<std::string> chip_ids(const json::Value& definition) {
  std::vector<std::string> ids;
  if (const json::Array* chips = definition.get("chips").if_array()) {
    for (const auto& chip : *chips)
      if (const std::string* id = chip.get("id").if_string()) ids.push_back(*id);
  }
  return ids;
}

}  // namespace tavrel::domain::marks
