// POST /api/cards/{id}/swipe: the decision on a card, the knowledge tool for "kg" cards, the bundle card of
// overdue promises and the background sweep it starts.
#include "adapters/api/cards/routes.hpp"

#include <algorithm>
#include <memory>

#include <boost/asio/this_coro.hpp>

#include "adapters/api/access/tokens.hpp"
#include "adapters/api/cards/records.hpp"
#include "adapters/api/cards/view.hpp"
#include "adapters/api/kit.hpp"
#include "adapters/api/threads/routes.hpp"
#include "app/cards/threads.hpp"
#include "app/chat/service.hpp"
#include "domain/cards/card_json.hpp"
#include "domain/cards/deck.hpp"
#include "domain/cards/learning.hpp"
#include "domain/cards/rules.hpp"
#include "domain/chat/thread_json.hpp"
#include "support/core/log.hpp"

namespace tavrel::adapters::http_cards {

namespace {

using domain::CardStatus;
using domain::Swipe;
namespace card = domain::card;

constexpr std::string_view kTarget = "tavrel_server::adapters::http_cards";
// The most of a send answer that is read back for its thread id.
constexpr std::size_t kMaxSendAnswer = 4'194'304;
// How often a change that found the deck changed by another writer is made again on the fresh deck.
constexpr int kSaveAttempts = 3;

using http_api::value_answer;

Card* find_card(std::vector<Card>& deck, std::string_view id) {
  auto it = std::find_if(deck.begin(), deck.end(), [&](const Card& c) { return c.id == id; });
  return it == deck.end() ? nullptr : &*it;
}

// The tool's verdict on a kg card: the outcome, or the 502 text.
boost::asio::awaitable<std::expected<card::SwipeOutcome, std::string>> kg_decide(const Deck& deck, const Card& shown,
                                                                                 std::string verb,
                                                                                 const SwipeBody& body) {
  auto answer = co_await kg::card_decision(shown.source_ref, std::move(verb), body.note, deck.kg());
  if (!answer) co_return std::unexpected(answer.error().text);
  const json::Value* ok = answer->find("ok");
  if (ok == nullptr || ok->if_bool() == nullptr || !*ok->if_bool()) {
    const json::Value* error = answer->find("error");
    if (error != nullptr && error->if_string() != nullptr) co_return std::unexpected(*error->if_string());
    co_return std::unexpected(std::string(kKgRefused));
  }
  std::optional<std::int64_t> until;
  if (const json::Value* u = answer->find("until_ms")) until = u->as_i64();
  co_return card::kg_outcome(body.dir, until);
}

boost::asio::awaitable<http::Response> bundle_swipe(const http_api::ApiState& state, Deck& deck, const SwipeBody& body) {
  bool later = false;
  switch (body.dir) {
    case Swipe::right:
      later = (body.option_label && body.option_label->starts_with("7일")) || body.option == 1u;
      break;
    case Swipe::left:
    case Swipe::down: later = true; break;
    case Swipe::up:
    case Swipe::instruct: co_return http_api::json_error(400, kBundleOnly);
  }
  auto held = co_await deck.hold();
  if (!held) co_return http_api::error_answer(held.error());
  Deck::Hold& hold = *held;
  const std::int64_t now = hold.now_ms;
  std::vector<std::string> ids;
  for (const Card* c : card::overdue_kg_cards(hold.cards, now)) ids.push_back(c->id);
  std::vector<std::string> sweep;
  for (Card& c : hold.cards) {
    if (std::find(ids.begin(), ids.end(), c.id) == ids.end()) continue;
    if (later) {
      c.status = CardStatus::snoozed;
      c.snooze_until_ms = now + kBundleLaterMs;
    } else {
      c.status = CardStatus::dismissed;
      c.decided = "stale";
      sweep.push_back(c.source_ref);
    }
    c.updated_at_ms = now;
  }
  if (auto saved = co_await hold.save(); !saved) co_return http_api::error_answer(saved.error());
  hold.release();
  const std::size_t closed = sweep.size();
  if (!sweep.empty()) {
    auto ex = co_await boost::asio::this_coro::executor;
    deck.sweeps().spawn(ex, kg_sweep(std::move(sweep), deck.kg()), "cards kg sweep");
  }
  co_await notify_cards(state, deck);
  co_return value_answer(json::Value::object(
      {{"bundle", json::Value::object({{"closed", static_cast<std::uint64_t>(closed)}, {"later", later}})}}));
}

// Runs `change` on a freshly held deck and saves it when `change` says it changed something; when the save finds the
// file changed by another writer meanwhile, the change is made again on the fresh file (kSaveAttempts at most).
template <class Change>
boost::asio::awaitable<Result<void>> change_deck(Deck& deck, Change change) {
  for (int attempt = 1;; ++attempt) {
    auto hold = co_await deck.hold();
    if (!hold) co_return fail(hold.error());
    if (!change(*hold)) co_return ok();
    auto saved = co_await hold->save();
    if (saved || saved.error().kind != ErrorKind::conflict || attempt == kSaveAttempts) co_return saved;
  }
}

// Stores the thread a sent message went to (or none) on the card, under a second hold. The message is sent by
// then, so a deck that another writer changed meanwhile is read again and the link made anew.
boost::asio::awaitable<Result<std::optional<Card>>> link_thread(Deck& deck, const std::string& id,
                                                                 std::optional<std::string> thread_id) {
  std::optional<Card> linked;
  auto changed = co_await change_deck(deck, [&](Deck::Hold& hold) {
    Card* c = find_card(hold.cards, id);
    linked.reset();
    if (c == nullptr) return false;
    c->thread_id = thread_id;
    linked = *c;
    return true;
  });
  if (!changed) co_return fail(changed.error());
  co_return linked;
}

// A send that was refused leaves the card open again instead of running for ever.
boost::asio::awaitable<void> reopen_after_refusal(Deck& deck, const std::string& id) {
  auto reopened = co_await change_deck(deck, [&](Deck::Hold& hold) {
    Card* c = find_card(hold.cards, id);
    if (c == nullptr) return false;
    c->status = CardStatus::pending;
    c->snooze_until_ms.reset();
    c->updated_at_ms = hold.now_ms;
    return true;
  });
  if (!reopened) log::warn(kTarget, "카드를 되돌리지 못했다", {{"card", id}, {"error", reopened.error().text}});
}

// A send that was refused leaves the card open again, tells the deck's clients and answers the refusal.
boost::asio::awaitable<http::Response> refused_send(const http_api::ApiState& state, Deck& deck, const std::string& id,
                                                    http::Response refusal) {
  co_await reopen_after_refusal(deck, id);
  co_await notify_cards(state, deck);
  co_return refusal;
}

using Lesson = card::SwipeLesson;

// Learns a swipe under the hold that has it: only once the swipe has taken effect (its deck save, and its send
// when it sends), so a swipe that was refused and made again is learned once.
boost::asio::awaitable<void> learn(Deck::Hold& hold, const Lesson& lesson) {
  CardLearning learning = co_await hold.load_learning();
  learning.record_swipe(lesson.shown, lesson.chosen, lesson.index, lesson.rejected);
  (void)co_await hold.save_learning(std::move(learning));  // a failure is logged with its reason
}

// The same under a fresh hold, after a send. The send has taken effect, so the learning runs as a task of the deck's
// own and the handler only waits for it: a handler cancelled meanwhile (a reset stream, a closed connection) leaves
// the learning to end by itself instead of dropping it.
boost::asio::awaitable<void> learn_after_send(std::shared_ptr<Deck> deck, Lesson lesson) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto learning = deck->sweeps().spawn(
      ex,
      [deck, lesson = std::move(lesson)]() -> boost::asio::awaitable<void> {
        auto hold = co_await deck->hold();
        if (!hold) {
          log::warn(kTarget, "카드 선택을 배우지 못했다", {{"error", hold.error().text}});
          co_return;
        }
        co_await learn(*hold, lesson);
      },
      "card learning");
  (void)co_await learning.join();
}

}  // namespace

boost::asio::awaitable<http::Response> swipe_card(const http_api::ApiState& state, http::Request& request,
                                                  const http::PathParams& path) {
  std::string id(path.get("id"));
  auto read = http_api::read_json<SwipeBody>(request);
  if (!read) co_return std::move(read.error());
  SwipeBody body = std::move(*read);
  if (auto refusal = http_api::refused(state, request)) co_return std::move(*refusal);
  if (!state.cards) co_return http_api::json_error(503, kNoDeck);
  Deck& deck = *state.cards;
  if (id == card::kBundleId) co_return co_await bundle_swipe(state, deck, body);

  // The card as the user saw it: the label picks the position when it names a shown option.
  const std::int64_t now = deck.now_ms();
  auto seen = co_await deck.load_cards();
  if (!seen) co_return http_api::error_answer(seen.error());
  const Card* before = find_card(*seen, id);
  if (before == nullptr) co_return http_api::json_error(404, kCardGone);
  {
    const Card shown = prepare_card(*before, co_await deck.load_learning());
    if (body.option_label) {
      if (auto at = card::option_by_label(shown, *body.option_label)) body.option = *at;
    }
    // A knowledge-inbox card is decided by the tool before anything is stored.
    std::optional<card::SwipeOutcome> decided_by_kg;
    if (auto verb = card::kg_verb(shown, body.dir, body.option)) {
      auto verdict = co_await kg_decide(deck, shown, std::move(*verb), body);
      if (!verdict) co_return http_api::json_error(502, verdict.error());
      decided_by_kg = *verdict;
    }

    auto held = co_await deck.hold();
    if (!held) co_return http_api::error_answer(held.error());
    Deck::Hold& hold = *held;
    Card* stored = find_card(hold.cards, id);
    if (stored == nullptr) co_return http_api::json_error(404, kCardGone);
    const Card now_shown = prepare_card(*stored, co_await hold.load_learning());
    card::SwipeOutcome outcome;
    if (decided_by_kg) {
      outcome = *decided_by_kg;
    } else {
      auto ordinary = card::swipe_outcome(now_shown, {body.dir, body.option, body.note, body.until_ms}, now);
      if (!ordinary) co_return http_api::error_answer(ordinary.error());
      outcome = std::move(*ordinary);
    }
    const std::uint64_t at = body.option.value_or(0);
    std::optional<Lesson> lesson = card::swipe_lesson(now_shown, body.dir, at);
    if (body.dir == Swipe::right) stored->chosen_kind = card::chosen_kind(now_shown, at);
    stored->status = outcome.status;
    stored->snooze_until_ms = outcome.snooze_until_ms;
    stored->decided = std::string(card::swipe_word(body.dir));
    stored->updated_at_ms = now;
    Card saved_card = *stored;
    if (auto saved = co_await hold.save(); !saved) co_return http_api::error_answer(saved.error());
    // A swipe without a send has taken effect with its save.
    if (lesson && !outcome.work_text) co_await learn(hold, *lesson);
    hold.release();

    if (body.dir == Swipe::left && saved_card.source == card::kSourceTavrel && !saved_card.group.empty() && state.chat) {
      co_await app::cards::archive_thread(*state.chat, saved_card.group);
    }
    if (!outcome.work_text) {
      co_await notify_cards(state, deck);
      co_return value_answer(json::Value::object({{"card", card::to_value(saved_card)}}));
    }

    std::optional<std::string> target;
    if (saved_card.source == card::kSourceTavrel && !saved_card.group.empty()) target = saved_card.group;
    else target = saved_card.thread_id;
    if (!state.chat) co_return co_await refused_send(state, deck, id, http_api::json_error(503, http_threads::kNoChat));
    app::SendRequest send;
    send.thread_id = std::move(target);
    send.text = std::move(*outcome.work_text);
    send.client_id = "card-" + saved_card.id + "-" + std::to_string(now);
    auto sent = co_await state.chat->send_message(std::move(send));
    if (!sent) co_return co_await refused_send(state, deck, id, http_api::error_answer(sent.error().error));
    if (lesson) co_await learn_after_send(state.cards, std::move(*lesson));
    // The card follows the thread the message went to; a duplicate send whose thread is gone links none.
    const domain::Thread* thread = app::thread_of(*sent);
    std::optional<std::string> thread_id;
    if (thread != nullptr) thread_id = thread->id;
    auto linked = co_await link_thread(deck, id, std::move(thread_id));
    if (!linked) co_return http_api::error_answer(linked.error());
    if (*linked) saved_card = std::move(**linked);
    co_await notify_cards(state, deck);
    co_return value_answer(json::Value::object(
        {{"card", card::to_value(saved_card)}, {"thread", thread ? json::to_value(*thread) : json::Value(nullptr)}}));
  }
}

boost::asio::awaitable<void> kg_sweep(std::vector<std::string> refs, kg::KgRunner runner) {
  std::size_t failed = 0;
  for (const std::string& ref : refs) {
    auto answer = co_await kg::card_decision(ref, "drop", std::string(kSweepNote), runner);
    const json::Value* ok = answer ? answer->find("ok") : nullptr;
    if (ok == nullptr || ok->if_bool() == nullptr || !*ok->if_bool()) ++failed;
  }
  log::info(kTarget, "오래된 kg 약속 일괄 정리",
            {{"closed", static_cast<long>(refs.size() - failed)}, {"failed", static_cast<long>(failed)}});
}

}  // namespace tavrel::adapters::http_cards
