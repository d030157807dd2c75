#include "app/cards/service.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "app/chat/service.hpp"
#include "app/ports/event_bus.hpp"
#include "domain/cards/classify.hpp"
#include "domain/cards/deck.hpp"
#include "domain/cards/rules.hpp"

namespace tavrel::app::cards {

namespace {

std::vector<domain::ThreadBrief> briefs_of(const std::vector<domain::Thread>& threads) {
  std::vector<domain::ThreadBrief> out;
  for (const domain::Thread& t : threads) {
    if (t.marks.archived) continue;
    domain::ThreadBrief b;
    b.id = t.id;
    b.title = t.marks.alias && !t.marks.alias->empty() ? *t.marks.alias : t.title;
    b.preview = t.preview;
    b.channel = t.marks.channel;
    b.running = t.state == domain::ThreadState::running;
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace

Card prepare_card(Card card, const CardLearning& learning) {
  if (card.id == domain::card::kBundleId) return card;
  domain::card::complete_options(card);
  domain::card::rank_options(card, learning);
  return card;
}

CardService::CardService(CardPorts ports)
    : p_([&] {
        ports.clock = required_clock(std::move(ports.clock), "a card service");
        return std::move(ports);
      }()),
      ids_(*p_.clock),
      started_ms_(now_ms()) {}

std::int64_t CardService::now_ms() const { return std::max<std::int64_t>(p_.clock->now_ms(), 0); }

boost::asio::awaitable<Result<DeckView>> CardService::deck_view() {
  std::optional<std::vector<domain::ThreadBrief>> threads;
  if (p_.chat) {
    if (auto listed = co_await p_.chat->list_threads(kThreadLimit)) threads = briefs_of(*listed);
  }
  auto held = co_await p_.deck->hold();
  if (!held) co_return fail(held.error());
  DeckHold& hold = *held;
  const std::int64_t now = hold.now_ms;
  if (threads && domain::card::thread_cards(hold.cards, *threads, now, ids_)) {
    // The thread cards are made again by the next look when another writer changed the file meanwhile.
    if (auto saved = co_await hold.save(); !saved && saved.error().kind != ErrorKind::conflict) {
      co_return fail(saved.error());
    }
  }
  DeckView view;
  std::vector<Card> listing = domain::card::visible_cards(hold.cards, now);
  if (threads) {
    std::unordered_set<std::string_view> idle;
    idle.reserve(threads->size());
    for (const domain::ThreadBrief& t : *threads) {
      if (!t.running) idle.insert(t.id);
    }
    std::erase_if(listing, [&](const Card& c) {
      if (c.source != domain::card::kSourceTavrel || c.group.empty()) return false;
      return !idle.contains(c.group);
    });
    view.running = static_cast<std::uint64_t>(
        std::count_if(threads->begin(), threads->end(), [](const domain::ThreadBrief& t) { return t.running; }));
  } else {
    view.running = static_cast<std::uint64_t>(std::count_if(
        hold.cards.begin(), hold.cards.end(), [](const Card& c) { return c.status == domain::CardStatus::running; }));
  }
  view.listing = domain::card::with_bundles(hold.cards, std::move(listing), now);
  view.deck = std::move(hold.cards);
  hold.release();
  co_return view;
}

boost::asio::awaitable<Result<CardListing>> CardService::listing() {
  auto view = co_await deck_view();
  if (!view) co_return fail(view.error());
  CardListing out;
  out.learning = co_await p_.deck->load_learning();
  out.rev = domain::card::deck_rev(view->listing, view->running);
  out.view = std::move(*view);
  out.now_ms = now_ms();
  co_return out;
}

boost::asio::awaitable<void> CardService::notify_cards() {
  auto view = co_await deck_view();
  if (!view) co_return;
  const std::uint64_t rev = domain::card::deck_rev(view->listing, view->running);
  if (swap_announced(rev) && p_.events) {
    p_.events->publish(domain::chat_event::CardsUpdated{rev, view->listing.size(), view->running});
  }
}

boost::asio::awaitable<Result<std::vector<std::string>>> CardService::merge_cards(std::vector<Card> incoming) {
  auto held = co_await p_.deck->hold();
  if (!held) co_return fail(held.error());
  DeckHold& hold = *held;
  std::vector<std::string> ids;
  ids.reserve(incoming.size());
  for (Card& c : incoming) {
    domain::card::complete_options(c);
    ids.push_back(domain::card::upsert_card(hold.cards, std::move(c), hold.now_ms, [&] { return new_id(); }));
  }
  if (auto clash = domain::card::clashing_id(hold.cards, ids)) {
    co_return fail(Error::invalid("카드 id `" + *clash + "` 가 겹쳐요"));
  }
  domain::card::prune_closed(hold.cards, hold.now_ms);
  TAVREL_CO_TRY(co_await hold.save());
  co_return ids;
}

boost::asio::awaitable<Result<std::vector<std::string>>> CardService::add_cards(std::vector<Card> incoming) {
  auto ids = co_await merge_cards(std::move(incoming));
  if (ids) co_await notify_cards();
  co_return ids;
}

boost::asio::awaitable<Result<Card>> CardService::mark_done(std::string id) {
  auto held = co_await p_.deck->hold();
  if (!held) co_return fail(held.error());
  DeckHold& hold = *held;
  Card* card = domain::card::find_card(hold.cards, id);
  if (!card) co_return fail(Error::not_found(std::string(kCardGone)));
  card->status = domain::CardStatus::done;
  card->updated_at_ms = hold.now_ms;
  const Card done = *card;
  TAVREL_CO_TRY(co_await hold.save());
  hold.release();
  co_await notify_cards();
  co_return done;
}

}  // namespace tavrel::app::cards
