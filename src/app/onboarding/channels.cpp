#include "app/onboarding/channels.hpp"

#include <mutex>
#include <utility>

#include "domain/marks/display.hpp"

namespace tavrel::app::onboarding {

ChannelList::ChannelList() : names_(domain::display::built_in_channels()) {}

std::vector<std::string> ChannelList::names() const {
  std::shared_lock guard(lock_);
  return names_;
}

void ChannelList::set(std::vector<std::string> names) {
  std::unique_lock guard(lock_);
  names_ = std::move(names);
}

}  // namespace tavrel::app::onboarding
