#pragma once
// The marks and preferences a client writes back with revisions: the reads of the workspaces, the composer
// definition and the thread chips with their revisions, the writes that name the revision they read, the
// thread-chip changes that take turns on this hub, and the channel tab change with the thread moves it makes.
// Every write goes through the chat service's revision check.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/marks/workspace.hpp"
#include "support/async/async_mutex.hpp"
#include "support/core/clock.hpp"
#include "support/core/json/json.hpp"
#include "support/core/result.hpp"

namespace tavrel::app {
class ChatService;
}

namespace tavrel::app::onboarding {

class ChannelList;

// The longest chip state, in bytes of its compact JSON text.
inline constexpr std::size_t kMaxChipStateBytes = 131'072;
// Read-merge-write attempts of one chip change before it gives up on other devices' writes.
inline constexpr int kChipWriteAttempts = 8;
// Threads whose channel a tab rename or removal reaches, newest first.
inline constexpr std::uint32_t kTabMoveScan = 5000;

// Where this hub's thread-chip changes take turns. `last` is the chip state its last change wrote, with that
// revision: the next change starts from it instead of reading and parsing the stored text again; the store's
// revision check still guards the write, so a write from elsewhere is met by a conflict and the stored state. A
// change that is no change against it is answered only once the stored revision is still that one (another hub
// on the same database may have written since); the stored text is parsed only when it is not.
struct ChipWrites {
  async::AsyncMutex turn;
  std::optional<std::pair<json::Value, std::int64_t>> last;  // only while `turn` is held
};

// A fresh turn-taking point for thread-chip changes.
std::shared_ptr<ChipWrites> new_chip_writes();

// The stored workspace list (the default list when it is missing or breaks a rule) and its revision.
boost::asio::awaitable<Result<std::pair<std::vector<domain::Workspace>, std::int64_t>>> read_workspaces(
    ChatService& chat);
// The composer definition (the built-in one when missing or invalid) and its revision.
boost::asio::awaitable<Result<std::pair<json::Value, std::int64_t>>> read_composer(ChatService& chat);
// The chip state (an empty object when missing or not JSON) and its revision.
boost::asio::awaitable<Result<std::pair<json::Value, std::int64_t>>> read_thread_chips(ChatService& chat);

// Every mark a client needs at start, with the revisions to write back.
struct MarksView {
  std::vector<domain::Workspace> workspaces;
  std::int64_t workspaces_rev = 0;
  std::string workspace;   // the asked-for workspace when the list holds it, else the default one
  json::Value macros;      // that workspace's stored chip set; null when none is stored or it is not JSON
  std::int64_t macros_rev = 0;
  json::Value composer;
  std::int64_t composer_rev = 0;
  json::Value thread_chips;
  std::vector<std::string> tabs;
};

// Reads the workspaces, the chip set of `ws`, the composer definition, the thread chips and the tabs, in that
// order; the first store failure is the error.
boost::asio::awaitable<Result<MarksView>> marks_view(ChatService& chat, const ChannelList& channels,
                                                     const std::optional<std::string>& ws);

// A write that names the revision it read: written (`value` is now in force at `rev`), or not written because
// another device wrote first (`value` and `rev` are what the store holds).
template <class T>
struct RevWrite {
  bool written = false;
  T value;
  std::int64_t rev = 0;
};

// Replaces the workspace list (already checked by domain::workspace::validate_list).
boost::asio::awaitable<Result<RevWrite<std::vector<domain::Workspace>>>> write_workspaces(
    ChatService& chat, std::vector<domain::Workspace> list, std::optional<std::int64_t> expected);

// Replaces the chip set (a JSON array) of workspace `ws`, logging the change with the client's `agent`; none
// when the workspace list does not hold `ws`. A stored chip set that is not JSON reads as null.
boost::asio::awaitable<Result<std::optional<RevWrite<json::Value>>>> write_chip_set(
    ChatService& chat, std::string ws, const json::Value& macros, std::optional<std::int64_t> expected,
    std::string_view agent);

// Replaces the composer definition (already checked). Writing the definition in force, at the revision named
// or with none named, writes nothing and answers it as written at its revision.
boost::asio::awaitable<Result<RevWrite<json::Value>>> write_composer(ChatService& chat, json::Value definition,
                                                                      std::optional<std::int64_t> expected,
                                                                      std::string_view agent);

// How a thread's chip change ended.
enum class ChipChange {
  done,          // written, or nothing to change
  thread_gone,   // no such thread
  too_large,     // the merged state would pass kMaxChipStateBytes
  conflict,      // other devices' writes won every one of kChipWriteAttempts attempts
};
struct ChipChangeOutcome {
  ChipChange change = ChipChange::done;
  json::Value chips;  // done: the thread's chip values now (an empty object when it has none)
};

// Merges a checked chip change (domain::composer::validate_chip_state) into the thread's chip values, stamped
// with the clock's time of each attempt.
// The changes of this hub's own clients take turns at `writes`, so they never refuse each other; the revision
// check and its attempts remain for writers outside this turn.
boost::asio::awaitable<Result<ChipChangeOutcome>> change_thread_chips(ChatService& chat, ChipWrites& writes,
                                                                      const std::string& thread_id,
                                                                      const json::Object& changes,
                                                                      const Clock& clock);

// Replaces the tab list with `names` cleaned (domain::display::clean_channels), which it returns: the known
// channels gain the new tabs and lose the dropped ones (installed in `channels` and stored under "channels"
// first, so a thread can only move to a channel the list holds); then the newest kTabMoveScan threads on a
// renamed tab move to its new name and those on a dropped tab lose their channel; last the tabs are stored.
// `renames` pairs an old tab name with its new one.
boost::asio::awaitable<Result<std::vector<std::string>>> change_tabs(
    ChatService& chat, ChannelList& channels, const std::vector<std::string>& names,
    std::vector<std::pair<std::string, std::string>> renames);

}  // namespace tavrel::app::onboarding
