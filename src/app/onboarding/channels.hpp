#pragma once
// The channel names this hub knows: what a thread's channel may be. One list per hub, built by the assembly
// (which settles it from the stored preference), changed by the onboarding apply and the marks routes, and read
// by the chat service, the stores and the schedule runner. Every reader takes a copy.
#include <shared_mutex>
#include <string>
#include <vector>

namespace tavrel::app::onboarding {

class ChannelList {
 public:
  // Starts with the built-in names (domain::display::built_in_channels), which count until a list is set.
  ChannelList();
  ChannelList(const ChannelList&) = delete;
  ChannelList& operator=(const ChannelList&) = delete;

  // A copy of the names, in their order.
  std::vector<std::string> names() const;
  // Replaces the names (kept as given, repeats and all).
  void set(std::vector<std::string> names);

 private:
  mutable std::shared_mutex lock_;
  std::vector<std::string> names_;
};

}  // namespace tavrel::app::onboarding
