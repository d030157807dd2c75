#include "domain/fleet/state.hpp"

#include <algorithm>

TAVREL_JSON_DEFINE(tavrel::domain::fleet::FabricEntry)
TAVREL_JSON_DEFINE(tavrel::domain::fleet::FleetState)

namespace tavrel::domain::fleet {

json::ReadResult<FleetState> read_state(std::string_view text) {
  auto read = json::from_json_text<FleetState>(text);
  if (!read) return read;
  auto& removed = read->removed;
  std::sort(removed.begin(), removed.end());
  removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
  return read;
}

std::string write_state(const FleetState& state) { return json::to_pretty_text(state); }

bool is_removed(const FleetState& state, std::string_view node) {
  return std::binary_search(state.removed.begin(), state.removed.end(), node, std::less<>());
}

void mark_removed(FleetState& state, std::string_view node) {
  auto it = std::lower_bound(state.removed.begin(), state.removed.end(), node, std::less<>());
  if (it == state.removed.end() || *it != node) state.removed.insert(it, std::string(node));
}

bool unmark_removed(FleetState& state, std::string_view node) {
  auto it = std::lower_bound(state.removed.begin(), state.removed.end(), node, std::less<>());
  if (it == state.removed.end() || *it != node) return false;
  state.removed.erase(it);
  return true;
}

}  // namespace tavrel::domain::fleet
