#pragma once
// The channel tab list: what a stored "tabs" text gives, and the known channels after the tabs change.
#include <optional>
#include <string>
#include <vector>

namespace tavrel::domain::display {

// The tab list of a stored "tabs" text: the cleaned names when it is a JSON array of texts (possibly empty),
// otherwise (or when nothing is stored) "공모전" and "노을바다" as far as the known channels hold them.
std::vector<std::string> tabs_of(const std::optional<std::string>& stored, const std::vector<std::string>& known);

// The known channel list after the tabs change from old_tabs to new_tabs: a known name stays unless it was a
// tab and is dropped; new tabs not yet known are appended, in their order.
std::vector<std::string> merge_known_channels(const std::vector<std::string>& known,
                                              const std::vector<std::string>& old_tabs,
                                              const std::vector<std::string>& new_tabs);

}  // namespace tavrel::domain::display
