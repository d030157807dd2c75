#include "app/onboarding/channels.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "app/chat/service.hpp"
#include "domain/marks/display.hpp"
#include "domain/marks/tabs.hpp"
#include "support/core/json/record.hpp"

namespace tavrel::app::onboarding {
namespace {

// A stored channel list that can be used as it is after cleaning; none when it is not a JSON array of texts or
// nothing usable is left.
std::optional<std::vector<std::string>> usable_stored_channels(const std::string& stored) {
  auto names = json::from_json_text<std::vector<std::string>>(stored);
  if (!names) return std::nullopt;
  auto cleaned = domain::display::clean_channels(*names);
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

}  // namespace

ChannelList::ChannelList() : names_(domain::display::built_in_channels()) {}

std::vector<std::string> ChannelList::names() const {
  std::shared_lock guard(lock_);
  return names_;
}

void ChannelList::set(std::vector<std::string> names) {
  std::unique_lock guard(lock_);
  names_ = std::move(names);
}

std::vector<std::string> first_channels() { return {"업무", "거래처", "자유게시판"}; }

std::vector<std::string> settled_channels() { return domain::display::built_in_channels(); }

boost::asio::awaitable<Result<std::vector<std::string>>> settle_channels(std::shared_ptr<PrefsStore> prefs,
                                                                         std::shared_ptr<ThreadStore> threads,
                                                                         ChannelList& list) {
  auto stored = co_await prefs->get(std::string(kChannelsKey));
  if (!stored) co_return fail(stored.error());
  if (*stored) {
    if (auto names = usable_stored_channels(**stored)) {
      list.set(*names);
      co_return std::move(*names);
    }
  }
  auto recent = co_await threads->list_recent(kChannelScan);
  if (!recent) co_return fail(recent.error());
  bool any_channel = false;
  for (const auto& t : *recent) {
    if (t.marks.channel) {
      any_channel = true;
      break;
    }
  }
  std::vector<std::string> chosen = any_channel ? settled_channels() : first_channels();
  auto written = co_await prefs->put(std::string(kChannelsKey), json::to_json_text(chosen));
  if (!written) co_return fail(written.error());
  list.set(chosen);
  co_return chosen;
}

boost::asio::awaitable<Result<std::vector<std::string>>> tabs(ChatService& chat, const ChannelList& channels) {
  auto stored = co_await chat.pref("tabs");
  if (!stored) co_return fail(stored.error());
  co_return domain::display::tabs_of(*stored, channels.names());
}

}  // namespace tavrel::app::onboarding
