#include "domain/marks/tabs.hpp"

#include <algorithm>
#include <string_view>

#include "support/core/json/record.hpp"

namespace tavrel::domain::display {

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
    if (is_known_channel(name, new_tabs) || !is_known_channel(name, old_tabs)) merged.push_back(name);
  for (const auto& name : new_tabs)
    if (!is_known_channel(name, merged)) merged.push_back(name);
  return merged;
}

TabMoves tab_moves(const std::vector<std::string>& old_tabs, const std::vector<std::string>& new_tabs,
                   std::vector<std::pair<std::string, std::string>> renames) {
  TabMoves moves;
  for (const auto& tab : old_tabs)
    if (!is_known_channel(tab, new_tabs)) moves.removed.push_back(tab);
  std::erase_if(renames, [&](const auto& r) { return r.first == r.second || !is_known_channel(r.second, new_tabs); });
  moves.renames = std::move(renames);
  return moves;
}

std::optional<Patch<std::string>> channel_move(const TabMoves& moves, const std::string& channel) {
  auto rename = std::ranges::find_if(moves.renames, [&](const auto& r) { return r.first == channel; });
  if (rename != moves.renames.end()) return Patch<std::string>::set(rename->second);
  if (is_known_channel(channel, moves.removed)) return Patch<std::string>::clear();
  return std::nullopt;
}

}  // namespace tavrel::domain::display
