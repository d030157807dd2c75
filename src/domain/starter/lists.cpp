#include "domain/starter/lists.hpp"

#include <algorithm>
#include <string_view>

namespace tavrel::domain::starter {
namespace {

std::string_view chip_name(const json::Value& chip) {
  const std::string* name = chip.get("이름").if_string();
  return name ? std::string_view(*name) : std::string_view();
}

}  // namespace

std::vector<std::string> union_strings(const std::vector<std::string>& keys, const std::vector<std::string>& preferred) {
  std::vector<std::string> taken;
  for (const auto& p : preferred)
    if (std::ranges::find(keys, p) != keys.end()) taken.push_back(p);
  std::vector<std::string> order = taken;
  for (const auto& k : keys)
    if (std::ranges::find(taken, k) == taken.end()) order.push_back(k);
  return order;
}

std::vector<json::Value> merge_named(const std::optional<json::Value>& existing, const std::vector<json::Value>& added) {
  std::vector<json::Value> merged;
  if (existing && existing->is_array()) merged = existing->as_array();
  for (const auto& chip : added) {
    const auto name = chip_name(chip);
    if (std::ranges::none_of(merged, [&](const json::Value& c) { return chip_name(c) == name; })) merged.push_back(chip);
  }
  return merged;
}

}  // namespace tavrel::domain::starter
