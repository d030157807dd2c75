#include "adapters/api/onboarding/channels.hpp"

#include <algorithm>
#include <string_view>

#include "support/core/text.hpp"

namespace tavrel::adapters::http_onboarding {

std::vector<std::string> clean_channels(const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  for (const auto& raw : names) {
    const std::string_view name = text::trim(raw);
    if (name.empty()) continue;
    // Brackets would break the "[channel] title" form of thread titles.
    if (name.find_first_of("[]") != std::string_view::npos) continue;
    if (text::char_count(name) > max_channel_chars) continue;
    if (std::ranges::find(kept, name) != kept.end()) continue;
    kept.emplace_back(name);
  }
  return kept;
}

}  // namespace tavrel::adapters::http_onboarding
