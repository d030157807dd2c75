#pragma once
// A collection run, a task of the card service: the threads whose latest finished answer has no model-made card
// yet each get a card from the card call (at most four calls at once), and the cards are merged into the deck.
// One run at a time per process (the service's run flag) and per data folder (the collection lock).
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/cards/ports.hpp"
#include "domain/cards/card.hpp"
#include "support/core/json/json.hpp"

namespace tavrel::app::cards {

class CardService;

inline constexpr std::uint32_t kCollectThreads = 500;
inline constexpr std::uint32_t kCollectMessages = 12;
inline constexpr std::size_t kCardCallsAtOnce = 4;

// What a run reaches outside the deck: the card call and the collection lock.
struct CollectPorts {
  std::shared_ptr<CardCall> call;
  std::shared_ptr<CollectLocks> lock;
};

// One value of the card call as a Card; none (with a warning) when it does not read.
std::optional<domain::Card> parse_collected_card(const json::Value& value);

// source_ref to options_by of the deck's "tavrel" cards (a later card wins).
std::map<std::string, std::string, std::less<>> model_card_index(const std::vector<domain::Card>& deck);
// A listed thread worth reading: not archived, not running, with a text id.
bool wants_card(const json::Value& thread);
// The job of a thread from its newest messages: its last finished agent answer, unless the model already made
// the card for that answer.
std::optional<CollectJob> job_for(json::Value thread, std::vector<json::Value> messages,
                                  const std::map<std::string, std::string, std::less<>>& index);

boost::asio::awaitable<void> collect_run(std::shared_ptr<CardService> cards, CollectPorts ports);

}  // namespace tavrel::app::cards
