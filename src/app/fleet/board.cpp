#include "app/fleet/board.hpp"

#include <algorithm>

#include "domain/fleet/board.hpp"

namespace tavrel::app::fleet {

namespace df = domain::fleet;

NodeList BoardService::nodes() const {
  NodeList list;
  list.at_ms = ports_.clock->now_ms();
  auto tables = ports_.state->lock();
  df::forget_stale(tables->nodes(), tables->down_since(), [&](std::string_view node) { return tables->has_line(node); },
                   list.at_ms);
  for (const auto& [name, node] : tables->nodes()) {
    ListedNode item{name, node, std::nullopt};
    if (auto claim = tables->claims().find(name); claim != tables->claims().end() && claim->second.is_live(list.at_ms))
      item.claim = claim->second;
    list.nodes.push_back(std::move(item));
  }
  return list;
}

NodeList BoardService::live() const {
  NodeList list;
  list.at_ms = ports_.clock->now_ms();
  auto tables = ports_.state->lock();
  for (const auto& [name, node] : tables->nodes()) list.nodes.push_back(ListedNode{name, node, std::nullopt});
  return list;
}

StatusBoard BoardService::status() const {
  const std::int64_t now = ports_.clock->now_ms();
  StatusBoard board;
  {
    auto tables = ports_.state->lock();
    const df::FleetState& fleet = tables->fleet();
    for (const auto& [name, node] : tables->nodes()) {
      if (!df::down_within_day(tables->down_since(), now, name)) continue;
      board.entries.push_back(BoardEntry{name, node.os, node.up(now), node.labels});
    }
    for (const auto& [name, labels] : fleet.labels) {
      if (tables->nodes().contains(name) || df::is_removed(fleet, name) || !labels.contains("name")) continue;
      auto fabric = fleet.fabric.find(name);
      board.entries.push_back(BoardEntry{name, fabric == fleet.fabric.end() ? "" : fabric->second.os, false, labels});
    }
    board.removed.assign(fleet.removed.begin(), fleet.removed.end());
  }
  std::stable_sort(board.entries.begin(), board.entries.end(),
                   [](const BoardEntry& a, const BoardEntry& b) { return a.node < b.node; });
  return board;
}

}  // namespace tavrel::app::fleet
