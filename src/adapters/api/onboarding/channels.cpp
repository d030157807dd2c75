#include "adapters/api/onboarding/channels.hpp"

#include <algorithm>
#include <string_view>

#include "app/chat/service.hpp"
#include "domain/marks/display.hpp"
#include "support/core/json/record.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters {
namespace {

bool holds(const std::vector<std::string>& list, std::string_view name) {
  return std::ranges::find(list, name) != list.end();
}

}  // namespace

namespace onboarding {

std::vector<std::string> tabs_of(const std::optional<std::string>& stored, const std::vector<std::string>& known) {
  if (stored) {
    if (auto names = json::from_json_text<std::vector<std::string>>(*stored)) {
      return domain::display::clean_channels(*names);
    }
  }
  return domain::display::default_tabs(known);
}

boost::asio::awaitable<Result<std::vector<std::string>>> tabs(app::ChatService& chat,
                                                              const app::onboarding::ChannelList& channels) {
  auto stored = co_await chat.pref("tabs");
  if (!stored) co_return fail(stored.error());
  co_return tabs_of(*stored, channels.names());
}

}  // namespace onboarding

namespace http_marks {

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

}  // namespace http_marks
}  // namespace tavrel::adapters
