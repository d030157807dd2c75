#pragma once
// A collection run: the threads whose latest finished answer has no model-made card yet each get a card from
// the card call (at most four calls at once), and the cards are merged into the deck. One run at a time per
// process (a flag) and per data folder (an exclusive lock on a lock file there).
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/api/state.hpp"
#include "adapters/cards_collect/card.hpp"
#include "domain/cards/card.hpp"
#include "support/core/json/json.hpp"

namespace tavrel::adapters::http_cards {

inline constexpr std::uint32_t kCollectThreads = 500;
inline constexpr std::uint32_t kCollectMessages = 12;
inline constexpr std::size_t kCardCallsAtOnce = 4;

struct CollectOptions {
  std::filesystem::path lock_path;  // the lock file, in the data folder (the assembly names it)
  cards_collect::CardCall call;  // the environment and the programs the card calls use
};

// The exclusive lock of the lock file, held while the handle is open.
class CollectLock {
 public:
  // Opens (creating, never following a link) and locks without waiting; none when the file cannot be opened
  // (logged) or another holder has it (logged).
  static std::optional<CollectLock> take(const std::filesystem::path& path);
  CollectLock(CollectLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  CollectLock& operator=(CollectLock&&) = delete;
  ~CollectLock();

 private:
  explicit CollectLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// One value of the card call as a Card; none (with a warning) when it does not read.
std::optional<domain::Card> parse_collected_card(const json::Value& value);

// source_ref to options_by of the deck's "tavrel" cards (a later card wins).
std::map<std::string, std::string, std::less<>> model_card_index(const std::vector<domain::Card>& deck);
// A listed thread worth reading: not archived, not running, with a text id.
bool wants_card(const json::Value& thread);
// The job of a thread from its newest messages: its last finished agent answer, unless the model already made
// the card for that answer.
std::optional<cards_collect::CollectJob> job_for(json::Value thread, std::vector<json::Value> messages,
                                                 const std::map<std::string, std::string, std::less<>>& index);

boost::asio::awaitable<void> collect_run(std::shared_ptr<const http_api::ApiState> state, CollectOptions options);

}  // namespace tavrel::adapters::http_cards
