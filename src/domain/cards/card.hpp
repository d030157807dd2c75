#pragma once
// The work cards of the deck: a thread waiting for a decision, a knowledge-inbox promise or a bundle of such
// promises. Plain values; the JSON forms are in card_json.hpp, the rules in rules.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::domain {

// What kind of step an option is.
enum class OptionKind { reply, execute, review, improve, share, ship, research, close, keep };

enum class CardStatus { pending, snoozed, running, done, dismissed };

struct CardOption {
  std::string label;
  OptionKind kind = OptionKind::execute;
  std::string why;
  bool external = false;           // reaches other people or the public
  // Numbers are held as read, so a stored file's value (even one beyond a 32-bit float) is written back the same.
  std::optional<double> fit;          // how well it fits the user's past picks, 0 to 1
  std::optional<std::string> action;  // the instruction sent into the thread, or a rule's action id
  std::optional<double> confidence;   // how sure its proposer is, 0 to 1
  bool operator==(const CardOption&) const = default;
};

struct CardContext {
  std::string situation;
  std::string ask;
  std::vector<std::string> next_steps;
  std::vector<std::string> related;
  bool operator==(const CardContext&) const = default;
};

struct Artifact {
  std::string kind;  // "link", "doc", "video", "pr", "image"
  std::string url;
  std::string title;
  std::optional<std::string> thumb;
  bool operator==(const Artifact&) const = default;
};

struct Card {
  std::string id;
  std::string source;      // "tavrel" for the hub's threads, "kg" for the knowledge inbox
  std::string source_ref;  // the card's reference inside its source
  std::string group;       // for "tavrel" cards: the thread id
  std::string place;
  std::string sender;
  std::string title;
  std::string body;
  std::optional<std::string> url;
  std::vector<std::string> tags;
  std::string hint;
  std::vector<CardOption> options;
  CardContext context;
  std::vector<Artifact> artifacts;
  bool needs_review = false;
  bool gate = false;
  std::string options_by;  // "model", "kg", "bundle"
  std::optional<OptionKind> chosen_kind;
  std::int32_t priority = 0;
  std::optional<std::int64_t> due_ms;
  CardStatus status = CardStatus::pending;
  std::optional<std::int64_t> snooze_until_ms;
  std::optional<std::string> thread_id;
  std::optional<std::string> decided;  // the swipe word that closed it, or "stale"
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
  bool operator==(const Card&) const = default;
};

namespace card {

inline constexpr std::string_view kSourceTavrel = "tavrel";
inline constexpr std::string_view kSourceKg = "kg";

// The word of a kind ("reply" ... "keep").
std::string_view as_str(OptionKind kind);

// "corvessa" becomes "tavrel"; every other source stays.
std::string upgrade_source(std::string source);
// Whether an option's number is within a 32-bit float's range (finite, NaN never), as options have always been
// kept: the check on a `fit` or `confidence` taken in from outside (an upload, the card call's reply; a stored
// file's numbers are kept whatever they are) and on the fit the ranking mixes.
bool option_number_fits(double number);

// A link starting with "corvessa://" starts with "tavrel://" instead; others stay.
std::optional<std::string> upgrade_url(std::optional<std::string> url);
// Both rewrites on a card just read.
void upgrade(Card& card);

}  // namespace card
}  // namespace tavrel::domain
