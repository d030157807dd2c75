#pragma once
// The channel names this hub knows: what a thread's channel may be. One list per hub, built by the assembly
// (which settles it from the stored preference), changed by the onboarding apply and the marks service's tab
// change, and read by the chat service, the stores and the schedule runner. Every reader takes a copy.
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/ports/prefs_store.hpp"
#include "app/ports/thread_store.hpp"
#include "support/core/result.hpp"

namespace tavrel::app {
class ChatService;
}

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

// ---- settling the list at the start ----

inline constexpr std::string_view kChannelsKey = "channels";
// The first list: no recent thread has a channel yet (a fresh hub).
std::vector<std::string> first_channels();
// The second list: recent threads already carry channels (the built-in names).
std::vector<std::string> settled_channels();
// How many of the newest threads the channel step looks at.
inline constexpr std::uint32_t kChannelScan = 500;

// Settles the hub's channel list: a stored usable list is taken as it cleans up (not written back);
// otherwise a default list, chosen by whether any of the newest 500 threads has a channel, is stored under
// "channels" and taken. A store failure is the step's error. Sets `list` and returns the names taken.
boost::asio::awaitable<Result<std::vector<std::string>>> settle_channels(std::shared_ptr<PrefsStore> prefs,
                                                                         std::shared_ptr<ThreadStore> threads,
                                                                         ChannelList& list);

// The current channel tab list (domain::display::tabs_of the preference "tabs" and the hub's known channels), or
// the store failure.
boost::asio::awaitable<Result<std::vector<std::string>>> tabs(ChatService& chat, const ChannelList& channels);

}  // namespace tavrel::app::onboarding
