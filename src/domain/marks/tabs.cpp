#include "domain/marks/tabs.hpp"

#include <algorithm>
#include <string_view>

#include "domain/marks/display.hpp"
#include "support/core/json/record.hpp"

namespace tavrel::domain::display {
namespace {

bool holds(const std::vector<std::string>& list, std::string_view name) {
  return std::ranges::find(list, name) != list.end();
}

}  // namespace

std::vector<std::string> tabs_of(const std::optional<std::string>& stored, const std::vector<std::string>& known) {
  if (stored) {
    if (auto names = json::from_json_text<std::vector<std::string>>(*stored)) return clean_channels(*names);
  }
  return default_tabs(known);
}

std::vector<std::string> merge_known_channels(const std::vector<std::string>& known,
                                              const std::vector<std::string>& old_tabs,
                                              const std::vector<std::string>& new_tabs) {
  std::vector<std::string> merged;
  for (const auto& name : known)
    if (holds(new_tabs, name) || !holds(old_tabs, name)) merged.push_back(name);
  for (const auto& name : new_tabs)
    if (!holds(merged, name)) merged.push_back(name);
  return merged;
}

}  // namespace tavrel::domain::display
