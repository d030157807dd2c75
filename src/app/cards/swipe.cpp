// The swipe of the card service: the decision on a card, the knowledge tool for "kg" cards, the bundle card of
// overdue promises and the background sweep it starts.
#include "app/cards/service.hpp"

#include <algorithm>
#include <memory>

#include <boost/asio/this_coro.hpp>

#include "app/cards/threads.hpp"
#include "app/chat/service.hpp"
#include "domain/cards/deck.hpp"
#include "domain/cards/learning.hpp"
#include "domain/cards/rules.hpp"
#include "support/core/log.hpp"

namespace tavrel::app::cards {

namespace {

using domain::CardStatus;
using domain::Swipe;
namespace card = domain::card;

constexpr std::string_view kTarget = "tavrel_server::app::cards";
// How often a change that found the deck changed by another writer is made again on the fresh deck.
constexpr int kSaveAttempts = 3;

bool tool_said_ok(const json::Value& answer) {
  const json::Value* ok = answer.find("ok");
  return ok != nullptr && ok->if_bool() != nullptr && *ok->if_bool();
}

// The tool's verdict on a kg card: the outcome, or the refusal (kind upstream) with the tool's text.
boost::asio::awaitable<Result<card::SwipeOutcome>> kg_decide(KnowledgeTool& kg, const Card& shown, std::string verb,
                                                             const SwipeInput& input) {
  auto answer = co_await kg.decide(shown.source_ref, std::move(verb), input.note);
  if (!answer) co_return fail(Error::upstream(answer.error().text));
  if (!tool_said_ok(*answer)) {
    const json::Value* error = answer->find("error");
    if (error != nullptr && error->if_string() != nullptr) co_return fail(Error::upstream(*error->if_string()));
    co_return fail(Error::upstream(std::string(kKgRefused)));
  }
  std::optional<std::int64_t> until;
  if (const json::Value* u = answer->find("until_ms")) until = u->as_i64();
  co_return card::kg_outcome(input.dir, until);
}

// Asks the knowledge tool to drop each reference with the note "r:stale", one at a time; logs how many it
// closed and how many failed. Never touches the deck.
boost::asio::awaitable<void> kg_sweep(std::vector<std::string> refs, std::shared_ptr<KnowledgeTool> kg) {
  std::size_t failed = 0;
  for (const std::string& ref : refs) {
    auto answer = co_await kg->decide(ref, "drop", std::string(kSweepNote));
    if (!answer || !tool_said_ok(*answer)) ++failed;
  }
  log::info(kTarget, "오래된 kg 약속 일괄 정리",
            {{"closed", static_cast<long>(refs.size() - failed)}, {"failed", static_cast<long>(failed)}});
}

// Runs `change` on a freshly held deck and saves it when `change` says it changed something; when the save finds the
// file changed by another writer meanwhile, the change is made again on the fresh file (kSaveAttempts at most).
template <class Change>
boost::asio::awaitable<Result<void>> change_deck(DeckStore& deck, Change change) {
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
boost::asio::awaitable<Result<std::optional<Card>>> link_thread(DeckStore& deck, const std::string& id,
                                                                 std::optional<std::string> thread_id) {
  std::optional<Card> linked;
  auto changed = co_await change_deck(deck, [&](DeckHold& hold) {
    Card* c = domain::card::find_card(hold.cards, id);
    linked.reset();
    if (c == nullptr) return false;
    c->thread_id = thread_id;
    linked = *c;
    return true;
  });
  if (!changed) co_return fail(changed.error());
  co_return linked;
}

// The client id of the send a swipe makes: the card and the time its save set it running, so a later run can ask
// where that send went.
std::string swipe_client_id(const Card& saved) {
  return "card-" + saved.id + "-" + std::to_string(saved.updated_at_ms);
}

// Whether the card's send goes to a thread made for it, which only the link after the send names.
bool sends_to_new_thread(const Card& c) {
  return c.status == CardStatus::running && !c.thread_id && !(c.source == card::kSourceTavrel && !c.group.empty());
}

// A send that was refused leaves the card open again instead of running for ever.
boost::asio::awaitable<void> reopen_after_refusal(DeckStore& deck, const std::string& id) {
  auto reopened = co_await change_deck(deck, [&](DeckHold& hold) {
    Card* c = domain::card::find_card(hold.cards, id);
    if (c == nullptr) return false;
    c->status = CardStatus::pending;
    c->snooze_until_ms.reset();
    c->updated_at_ms = hold.now_ms;
    return true;
  });
  if (!reopened) log::warn(kTarget, "카드를 되돌리지 못했다", {{"card", id}, {"error", reopened.error().text}});
}

using Lesson = card::SwipeLesson;

// Learns a swipe under the hold that has it: only once the swipe has taken effect (its deck save, and its send
// when it sends), so a swipe that was refused and made again is learned once.
boost::asio::awaitable<void> learn(DeckHold& hold, const Lesson& lesson) {
  CardLearning learning = co_await hold.load_learning();
  learning.record_swipe(lesson.shown, lesson.chosen, lesson.index, lesson.rejected);
  (void)co_await hold.save_learning(std::move(learning));  // a failure is logged with its reason
}

// The same under a fresh hold, after a send. The send has taken effect, so the learning runs as a task of the
// service's own and the caller only waits for it: a caller cancelled meanwhile (a reset stream, a closed connection)
// leaves the learning to end by itself instead of dropping it.
boost::asio::awaitable<void> learn_after_send(async::TaskGroup& tasks, std::shared_ptr<DeckStore> deck, Lesson lesson) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto learning = tasks.spawn(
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

// Whether a bundle swipe asks again later (a right swipe on the "7일" option or the second one, a left or down
// swipe) rather than closing the promises; up and instruct are refused with kBundleOnly.
Result<bool> bundle_asks_later(const SwipeInput& input) {
  switch (input.dir) {
    case Swipe::right: return (input.option_label && input.option_label->starts_with("7일")) || input.option == 1u;
    case Swipe::left:
    case Swipe::down: return true;
    case Swipe::up:
    case Swipe::instruct: break;
  }
  return fail(Error::invalid(std::string(kBundleOnly)));
}

}  // namespace

boost::asio::awaitable<Result<Swiped>> CardService::swipe_bundle(SwipeInput input) {
  const auto later = bundle_asks_later(input);
  if (!later) co_return fail(later.error());
  auto held = co_await p_.deck->hold();
  if (!held) co_return fail(held.error());
  DeckHold& hold = *held;
  const std::int64_t now = hold.now_ms;
  std::vector<std::string> ids;
  for (const Card* c : card::overdue_kg_cards(hold.cards, now)) ids.push_back(c->id);
  std::vector<std::string> sweep;
  for (Card& c : hold.cards) {
    if (std::find(ids.begin(), ids.end(), c.id) == ids.end()) continue;
    if (*later) {
      c.status = CardStatus::snoozed;
      c.snooze_until_ms = now + kBundleLaterMs;
    } else {
      c.status = CardStatus::dismissed;
      c.decided = "stale";
      sweep.push_back(c.source_ref);
    }
    c.updated_at_ms = now;
  }
  TAVREL_CO_TRY(co_await hold.save());
  hold.release();
  const std::size_t closed = sweep.size();
  if (!sweep.empty()) {
    auto ex = co_await boost::asio::this_coro::executor;
    sweeps_.spawn(ex, kg_sweep(std::move(sweep), p_.kg), "cards kg sweep");
  }
  co_await notify_cards();
  co_return BundleSwiped{closed, *later};
}

boost::asio::awaitable<Result<Swiped>> CardService::swipe(std::string id, SwipeInput input) {
  if (id == card::kBundleId) co_return co_await swipe_bundle(std::move(input));

  DeckStore& deck = *p_.deck;
  // The card as the user saw it: the label picks the position when it names a shown option.
  const std::int64_t now = now_ms();
  auto seen = co_await deck.load_cards();
  if (!seen) co_return fail(seen.error());
  const Card* before = domain::card::find_card(*seen, id);
  if (before == nullptr) co_return fail(Error::not_found(std::string(kCardGone)));
  const Card shown = prepare_card(*before, co_await deck.load_learning());
  if (input.option_label) {
    if (auto at = card::option_by_label(shown, *input.option_label)) input.option = *at;
  }
  // A knowledge-inbox card is decided by the tool before anything is stored.
  std::optional<card::SwipeOutcome> decided_by_kg;
  if (auto verb = card::kg_verb(shown, input.dir, input.option)) {
    auto verdict = co_await kg_decide(*p_.kg, shown, std::move(*verb), input);
    if (!verdict) co_return fail(verdict.error());
    decided_by_kg = *verdict;
  }

  auto held = co_await deck.hold();
  if (!held) co_return fail(held.error());
  DeckHold& hold = *held;
  Card* stored = domain::card::find_card(hold.cards, id);
  if (stored == nullptr) co_return fail(Error::not_found(std::string(kCardGone)));
  const Card now_shown = prepare_card(*stored, co_await hold.load_learning());
  card::SwipeOutcome outcome;
  if (decided_by_kg) {
    outcome = *decided_by_kg;
  } else {
    auto ordinary = card::swipe_outcome(now_shown, {input.dir, input.option, input.note, input.until_ms}, now);
    if (!ordinary) co_return fail(ordinary.error());
    outcome = std::move(*ordinary);
  }
  const std::uint64_t at = input.option.value_or(0);
  std::optional<Lesson> lesson = card::swipe_lesson(now_shown, input.dir, at);
  if (input.dir == Swipe::right) stored->chosen_kind = card::chosen_kind(now_shown, at);
  stored->status = outcome.status;
  stored->snooze_until_ms = outcome.snooze_until_ms;
  stored->decided = std::string(card::swipe_word(input.dir));
  stored->updated_at_ms = now;
  Card saved_card = *stored;
  TAVREL_CO_TRY(co_await hold.save());
  // A swipe without a send has taken effect with its save.
  if (lesson && !outcome.work_text) co_await learn(hold, *lesson);
  hold.release();

  if (input.dir == Swipe::left && saved_card.source == card::kSourceTavrel && !saved_card.group.empty() && p_.chat) {
    co_await archive_thread(*p_.chat, saved_card.group);
  }
  if (!outcome.work_text) {
    co_await notify_cards();
    co_return CardSwiped{std::move(saved_card), false, std::nullopt};
  }

  // A send that was refused leaves the card open again and tells the deck's clients.
  auto refused_send = [&](Error error) -> boost::asio::awaitable<Result<Swiped>> {
    co_await reopen_after_refusal(deck, id);
    co_await notify_cards();
    co_return fail(std::move(error));
  };
  std::optional<std::string> target;
  if (saved_card.source == card::kSourceTavrel && !saved_card.group.empty()) target = saved_card.group;
  else target = saved_card.thread_id;
  if (!p_.chat) {
    Error no_chat = Error::unavailable(std::string(app::kNoChatService));
    co_return co_await refused_send(std::move(no_chat));
  }
  SendRequest send;
  send.thread_id = std::move(target);
  send.text = std::move(*outcome.work_text);
  send.client_id = swipe_client_id(saved_card);
  auto sent = co_await p_.chat->send_message(std::move(send));
  if (!sent) co_return co_await refused_send(std::move(sent.error().error));
  if (lesson) co_await learn_after_send(sweeps_, p_.deck, std::move(*lesson));
  // The card follows the thread the message went to; a duplicate send whose thread is gone links none.
  const domain::Thread* thread = thread_of(*sent);
  std::optional<std::string> thread_id;
  if (thread != nullptr) thread_id = thread->id;
  auto linked = co_await link_thread(deck, id, std::move(thread_id));
  if (!linked) co_return fail(linked.error());
  if (*linked) saved_card = std::move(**linked);
  co_await notify_cards();
  std::optional<domain::Thread> sent_to;
  if (thread != nullptr) sent_to = *thread;
  co_return CardSwiped{std::move(saved_card), true, std::move(sent_to)};
}

boost::asio::awaitable<void> CardService::mend_cut_swipes() {
  if (!p_.chat) co_return;
  auto seen = co_await p_.deck->load_cards();
  if (!seen) co_return;
  // Where each cut send went, asked before the deck is held: the store's answers do not wait on the deck lock.
  std::vector<std::pair<std::string, std::optional<std::string>>> went;
  for (const Card& c : *seen) {
    if (!sends_to_new_thread(c) || c.updated_at_ms >= started_ms_) continue;
    auto to = co_await p_.chat->sent_to(swipe_client_id(c));
    if (!to) {
      log::warn(kTarget, "끊긴 카드 보내기를 살피지 못했다", {{"card", c.id}, {"error", to.error().text}});
      continue;
    }
    went.emplace_back(c.id, std::move(*to));
  }
  if (went.empty()) co_return;
  auto mended = co_await change_deck(*p_.deck, [&](DeckHold& hold) {
    bool changed = false;
    for (const auto& [id, thread_id] : went) {
      Card* c = domain::card::find_card(hold.cards, id);
      if (c == nullptr || !sends_to_new_thread(*c) || c->updated_at_ms >= started_ms_) continue;
      if (thread_id) {
        c->thread_id = thread_id;
      } else {
        c->status = CardStatus::pending;
        c->snooze_until_ms.reset();
        c->updated_at_ms = hold.now_ms;
      }
      log::info(kTarget, "끊긴 카드 보내기를 마무리했다", {{"card", id}, {"sent", thread_id.has_value()}});
      changed = true;
    }
    return changed;
  });
  if (!mended) log::warn(kTarget, "끊긴 카드 보내기를 마무리하지 못했다", {{"error", mended.error().text}});
  co_await notify_cards();
}

}  // namespace tavrel::app::cards
