#pragma once
// The deck rules of the card routes: the listing order, the merge of an incoming card, the removal of old
// closed cards, and what a swipe does to a card (its outcome, the work text sent to the agent, the verb the
// knowledge tool is asked to apply).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/cards/card.hpp"
#include "domain/cards/swipe.hpp"
#include "support/core/result.hpp"

namespace tavrel::domain::card {

// Closed cards this old leave the deck at the next merge.
inline constexpr std::int64_t kPruneAfterMs = 1'209'600'000;
// A down swipe without a time snoozes for an hour.
inline constexpr std::int64_t kDefaultSnoozeMs = 3'600'000;
inline constexpr std::string_view kKgActionPrefix = "kg:";

inline constexpr std::string_view kPastSnooze = "until_ms 가 지난 시각이에요";
inline constexpr std::string_view kEmptyInstruction = "지시가 비었어요. 할 일을 적어 주세요";
inline constexpr std::string_view kGated = "바깥으로 나가는 일이라 선택지를 직접 골라 주세요";

// The cards a client is shown: pending ones and snoozed ones whose time has come, without overdue promises,
// "tavrel" cards first, then by priority (high first), deadline (none last) and age.
std::vector<Card> visible_cards(const std::vector<Card>& cards, std::int64_t now_ms);

// Merges one incoming card into the deck (by source and source_ref) and gives the id it is stored under. The
// incoming status, times, thread and decision are never taken as they come.
std::string upsert_card(std::vector<Card>& deck, Card card, std::int64_t now_ms,
                        const std::function<std::string()>& new_id);

// Removes the done and dismissed cards unchanged for 14 days or more.
void prune_closed(std::vector<Card>& deck, std::int64_t now_ms);

// The revision of a listing: SipHash-1-3 under a zero key of `running` and each card's id, update time, title and
// status.
std::uint64_t deck_rev(const std::vector<Card>& cards, std::uint64_t running);

// The card of the deck with this id; null when there is none.
Card* find_card(std::vector<Card>& deck, std::string_view id);

// The first id among `ids` that more than one card of the deck holds, or the bundle card's id; none when each
// stands for one card.
std::optional<std::string> clashing_id(const std::vector<Card>& deck, const std::vector<std::string>& ids);

// The position of the first shown option with exactly this label.
std::optional<std::size_t> option_by_label(const Card& shown, std::string_view label);

// What the agent is asked to do.
struct Investigate {};
struct CarryOut {
  std::optional<std::string> option_text;  // none: the card has no options
};
struct Instruct {
  std::string instruction;
};
using WorkTask = std::variant<Investigate, CarryOut, Instruct>;

// The chosen option's action (else its label) and the method line of its kind.
std::string option_text(const CardOption& option);
// The message sent into the card's thread: the card, a blank line, the task and the note (investigate and
// carry out only; blank notes count as none).
std::string work_text(const Card& shown, const WorkTask& task, const std::optional<std::string>& note);

struct SwipeOutcome {
  CardStatus status = CardStatus::pending;
  std::optional<std::int64_t> snooze_until_ms;
  std::optional<std::string> work_text;
  bool operator==(const SwipeOutcome&) const = default;
};

struct SwipeRequest {
  Swipe dir = Swipe::right;
  std::optional<std::uint64_t> option;
  std::optional<std::string> note;
  std::optional<std::int64_t> until_ms;
};

// The outcome of an ordinary swipe on the shown card, or the refusal (kind invalid) with its text.
Result<SwipeOutcome> swipe_outcome(const Card& shown, const SwipeRequest& swipe, std::int64_t now_ms);

// The verb the knowledge tool applies for this swipe on a "kg" card: "skip" for left, the rest of a "kg:" action
// of the chosen option for right; none otherwise.
std::optional<std::string> kg_verb(const Card& shown, Swipe dir, std::optional<std::uint64_t> option);

// The outcome of a card the tool accepted: snoozed until its `until_ms`, else dismissed (left) or done.
SwipeOutcome kg_outcome(Swipe dir, std::optional<std::int64_t> until_ms);

// The word a swipe stores in `decided`.
std::string_view swipe_word(Swipe dir);

}  // namespace tavrel::domain::card
