#pragma once
// The deck operations the card routes share (and the card collection will): the listing with its thread cards
// and bundle card, the change notice, a card made ready to show, and the merge of incoming cards.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/api/cards/store.hpp"
#include "adapters/api/state.hpp"
#include "domain/cards/card.hpp"
#include "domain/cards/learning.hpp"
#include "support/core/result.hpp"

namespace tavrel::adapters::http_cards {

// Threads asked for when the deck is listed.
inline constexpr std::uint32_t kThreadLimit = 500;
inline constexpr std::string_view kNoDeck = "카드 덱이 없습니다";
inline constexpr std::string_view kCardGone = "카드가 없어졌어요. 목록을 새로 고쳐 주세요";

struct DeckView {
  std::vector<Card> deck;     // as stored
  std::vector<Card> listing;  // what a client is shown, in order, with the bundle card
  std::uint64_t running = 0;  // threads answering now (running cards when the threads cannot be listed)
};

// Lists the threads, then under the deck lock gives every listed thread its card (saving the deck when that
// changed it) and builds the listing. The error is the failed save (kind internal).
boost::asio::awaitable<Result<DeckView>> deck_view(const http_api::ApiState& state, Deck& deck);

// Publishes cards_updated when the listing's revision differs from the one announced last.
boost::asio::awaitable<void> notify_cards(const http_api::ApiState& state, Deck& deck);

// A copy ready to show: classified and ranked, except the bundle card.
Card prepare_card(Card card, const CardLearning& learning);

// Under the deck lock: completes and merges each card (by source and source_ref), drops old closed cards and
// saves; the stored ids in the cards' order. Refused (kind invalid, nothing stored) when a card ends up with
// an id another card holds or the bundle card's id.
boost::asio::awaitable<Result<std::vector<std::string>>> merge_cards(Deck& deck, std::vector<Card> incoming);

}  // namespace tavrel::adapters::http_cards
