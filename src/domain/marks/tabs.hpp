#pragma once
// The channel tab list: what a stored "tabs" text gives, the known channels after the tabs change, and where
// the threads of renamed or dropped tabs go.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/marks/display.hpp"

namespace tavrel::domain::display {

// The tab list of a stored "tabs" text: the cleaned names when it is a JSON array of texts (possibly empty),
// otherwise (or when nothing is stored) "공모전" and "노을바다" as far as the known channels hold them.
std::vector<std::string> tabs_of(const std::optional<std::string>& stored, const std::vector<std::string>& known);

// The known channel list after the tabs change from old_tabs to new_tabs: a known name stays unless it was a
// tab and is dropped; new tabs not yet known are appended, in their order.
std::vector<std::string> merge_known_channels(const std::vector<std::string>& known,
                                              const std::vector<std::string>& old_tabs,
                                              const std::vector<std::string>& new_tabs);

// What a tab change does to the threads' channels: the renames (old name, new name) whose new name is a tab
// and differs from the old one, in the order given, and the old tabs that are no longer tabs.
struct TabMoves {
  std::vector<std::pair<std::string, std::string>> renames;
  std::vector<std::string> removed;
  bool empty() const { return renames.empty() && removed.empty(); }
};
TabMoves tab_moves(const std::vector<std::string>& old_tabs, const std::vector<std::string>& new_tabs,
                   std::vector<std::pair<std::string, std::string>> renames);

// The channel change of a thread on `channel`: the new name of the first rename from it, else a clear when its
// tab was dropped; none when the thread stays where it is.
std::optional<Patch<std::string>> channel_move(const TabMoves& moves, const std::string& channel);

}  // namespace tavrel::domain::display
