#pragma once
// The card service: the deck as the card routes, the cards worker and the collection run (its tasks: worker.hpp,
// collect.hpp) see it. The listing with its thread cards and bundle card, the change notice, the merge of incoming
// cards, marking a card done and the swipe, over the deck store, the knowledge tool, the chat service and the event
// bus. It also holds what the card flows share beyond the files: the id generator, the revision announced last, the
// background sweeps and the run flag of the collection.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/cards/ports.hpp"
#include "domain/cards/swipe.hpp"
#include "domain/chat/thread.hpp"
#include "support/async/task.hpp"
#include "support/core/clock.hpp"
#include "support/core/result.hpp"
#include "support/core/uuid.hpp"

namespace tavrel::app {
class ChatService;
class EventBus;
}  // namespace tavrel::app

namespace tavrel::app::cards {

// Threads asked for when the deck is listed.
inline constexpr std::uint32_t kThreadLimit = 500;
inline constexpr std::string_view kCardGone = "카드가 없어졌어요. 목록을 새로 고쳐 주세요";
inline constexpr std::string_view kKgRefused = "kg 가 받아 주지 않았어요";
inline constexpr std::string_view kBundleOnly = "묶음 카드는 처리, 보관, 나중에만 할 수 있어요";
// A bundle swipe that asks again later snoozes the promises this long.
inline constexpr std::int64_t kBundleLaterMs = 604'800'000;
inline constexpr std::string_view kSweepNote = "r:stale";

struct CardPorts {
  std::shared_ptr<DeckStore> deck;         // required
  std::shared_ptr<KnowledgeTool> kg;       // required for kg cards and the bundle's sweep
  std::shared_ptr<ChatService> chat;       // none: no thread cards, no sends
  std::shared_ptr<EventBus> events;        // none: no notices
  std::shared_ptr<const Clock> clock;      // required
};

struct DeckView {
  std::vector<Card> deck;     // as stored
  std::vector<Card> listing;  // what a client is shown, in order, with the bundle card
  std::uint64_t running = 0;  // threads answering now (running cards when the threads cannot be listed)
};

// What GET /api/cards shows: the view, the learning table the cards are ranked by, the listing's revision and the
// time of the answer.
struct CardListing {
  DeckView view;
  CardLearning learning;
  std::uint64_t rev = 0;
  std::int64_t now_ms = 0;
};

// A swipe as the user made it on the card shown.
struct SwipeInput {
  domain::Swipe dir = domain::Swipe::right;
  std::optional<std::uint64_t> option;  // position of the chosen option in the card as shown
  std::optional<std::string> note;
  std::optional<std::int64_t> until_ms;  // snooze until, ms since the epoch
  std::optional<std::string> option_label;
  bool operator==(const SwipeInput&) const = default;
};

// A swipe on a card: the card as stored after it; for a swipe that sent work, the thread the message went to (none:
// a duplicate send whose thread is gone).
struct CardSwiped {
  Card card;
  bool sent = false;
  std::optional<domain::Thread> thread;
};
// A swipe on the bundle card: how many promises it closed, and whether it asked again later.
struct BundleSwiped {
  std::size_t closed = 0;
  bool later = false;
};
using Swiped = std::variant<CardSwiped, BundleSwiped>;

// A copy ready to show: classified and ranked, except the bundle card.
Card prepare_card(Card card, const CardLearning& learning);

class CardService {
 public:
  explicit CardService(CardPorts ports);
  CardService(const CardService&) = delete;
  CardService& operator=(const CardService&) = delete;

  // Milliseconds since the epoch from the clock handed in; 0 before the epoch.
  std::int64_t now_ms() const;
  // A fresh time-ordered id.
  std::string new_id() { return ids_.next(); }
  DeckStore& deck() { return *p_.deck; }
  ChatService* chat() const { return p_.chat.get(); }
  EventBus* events() const { return p_.events.get(); }
  // The background sweeps of the knowledge tool that bundle swipes start, and the learning of a swipe whose send went
  // through (which a cancelled handler must not drop); shutdown stops them with the loop.
  async::TaskGroup& sweeps() { return sweeps_; }
  // The run flag of the card collection over this deck: set from the environment guard to the lock's release,
  // so that one run at a time goes on in this hub.
  std::atomic<bool>& collect_running() { return collect_running_; }

  // Lists the threads, then under the deck lock gives every listed thread its card (saving the deck when that
  // changed it) and builds the listing. The error is the failed save (kind internal).
  boost::asio::awaitable<Result<DeckView>> deck_view();
  // The view with the learning table, the revision and the time.
  boost::asio::awaitable<Result<CardListing>> listing();
  // Publishes cards_updated when the listing's revision differs from the one announced last.
  boost::asio::awaitable<void> notify_cards();
  // Under the deck lock: completes and merges each card (by source and source_ref), drops old closed cards and
  // saves; the stored ids in the cards' order. Refused (kind invalid, nothing stored) when a card ends up with
  // an id another card holds or the bundle card's id.
  boost::asio::awaitable<Result<std::vector<std::string>>> merge_cards(std::vector<Card> incoming);
  // merge_cards, then the notice when it stored them.
  boost::asio::awaitable<Result<std::vector<std::string>>> add_cards(std::vector<Card> incoming);
  // Marks the card done and tells the deck's clients; the card as stored. Refused with kCardGone (kind not
  // found) when there is no such card.
  boost::asio::awaitable<Result<Card>> mark_done(std::string id);

  // Decides a card: the knowledge tool first for "kg" cards, the learning of what the swipe teaches, the archive of
  // a thread card swiped left, and for right, up and instruct the work sent to the agent in the card's thread (the
  // card then follows the thread). The bundle card closes or snoozes the overdue promises and sweeps the closed ones
  // in the background. Refused: kBundleOnly (invalid), kCardGone (not found), the tool's text (upstream), the
  // swipe rule's refusal, a save's error; a send that is refused (its error, or app::kNoChatService, kind unavailable, without
  // a chat service) leaves the card open again and tells the deck's clients.
  boost::asio::awaitable<Result<Swiped>> swipe(std::string id, SwipeInput input);
  // What a stop of the hub left of a swipe between the save that set its card running and the link to the thread
  // its work went to: each card an earlier run left running with no thread is linked to the thread its send
  // stored the work in, or opened again (pending) when that send stored nothing. Cards of this run are left alone.
  boost::asio::awaitable<void> mend_cut_swipes();

  // Records the revision last announced; true when it differs from the one before.
  bool swap_announced(std::uint64_t rev) { return announced_.exchange(rev) != rev; }

 private:
  // The bundle card's swipe: closes (and sweeps in the background) or snoozes the overdue promises.
  boost::asio::awaitable<Result<Swiped>> swipe_bundle(SwipeInput input);

  CardPorts p_;
  UuidV7Generator ids_;
  std::atomic<std::uint64_t> announced_{0};
  std::atomic<bool> collect_running_{false};
  std::int64_t started_ms_ = 0;  // a card changed before this was changed by an earlier run
  async::TaskGroup sweeps_;
};

}  // namespace tavrel::app::cards
