#pragma once
// JSON forms of the card records. Texts (cards.json) keep the declaration order; value forms (answers) sort the
// keys. Both leave out the members that are empty or absent (an empty group, why, options_by, context entry or
// artifact title, a false external). Every reader of cards calls read_card / read_cards, which also rewrite the
// earlier product's words.
#include <string_view>
#include <vector>

#include "domain/cards/card.hpp"
#include "support/core/json/record.hpp"

template <>
struct tavrel::json::Describe<tavrel::domain::OptionKind> {
  static constexpr std::string_view name = "OptionKind";
  static constexpr std::string_view words[] = {"reply", "execute", "review",   "improve", "share",
                                               "ship",  "research", "close", "keep"};
};
TAVREL_JSON_DECLARE(tavrel::domain::OptionKind)

template <>
struct tavrel::json::Describe<tavrel::domain::CardStatus> {
  static constexpr std::string_view name = "CardStatus";
  static constexpr std::string_view words[] = {"pending", "snoozed", "running", "done", "dismissed"};
};
TAVREL_JSON_DECLARE(tavrel::domain::CardStatus)

template <>
struct tavrel::json::Describe<tavrel::domain::CardOption> {
  using T = tavrel::domain::CardOption;
  static constexpr std::string_view name = "CardOption";
  static constexpr auto fields = std::tuple{
      json::field("label", &T::label),
      json::field("kind", &T::kind, json::with_default),
      json::field("why", &T::why, json::with_default),
      json::field("external", &T::external, json::with_default),
      json::field("fit", &T::fit, json::with_default | json::omit_empty),
      json::field("action", &T::action, json::with_default | json::omit_empty),
      json::field("confidence", &T::confidence, json::with_default | json::omit_empty),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::CardOption)

template <>
struct tavrel::json::Describe<tavrel::domain::CardContext> {
  using T = tavrel::domain::CardContext;
  static constexpr std::string_view name = "CardContext";
  static constexpr auto fields = std::tuple{
      json::field("situation", &T::situation, json::with_default),
      json::field("ask", &T::ask, json::with_default),
      json::field("next_steps", &T::next_steps, json::with_default),
      json::field("related", &T::related, json::with_default),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::CardContext)

template <>
struct tavrel::json::Describe<tavrel::domain::Artifact> {
  using T = tavrel::domain::Artifact;
  static constexpr std::string_view name = "Artifact";
  static constexpr auto fields = std::tuple{
      json::field("kind", &T::kind, json::with_default),
      json::field("url", &T::url),
      json::field("title", &T::title, json::with_default),
      json::field("thumb", &T::thumb, json::with_default | json::omit_empty),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::Artifact)

template <>
struct tavrel::json::Describe<tavrel::domain::Card> {
  using T = tavrel::domain::Card;
  static constexpr std::string_view name = "Card";
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id, json::with_default),
      json::field("source", &T::source),
      json::field("source_ref", &T::source_ref),
      json::field("group", &T::group, json::with_default),
      json::field("place", &T::place, json::with_default),
      json::field("sender", &T::sender, json::with_default),
      json::field("title", &T::title),
      json::field("body", &T::body, json::with_default),
      json::field("url", &T::url, json::with_default | json::omit_empty),
      json::field("tags", &T::tags, json::with_default),
      json::field("hint", &T::hint, json::with_default),
      json::field("options", &T::options, json::with_default),
      json::field("context", &T::context, json::with_default),
      json::field("artifacts", &T::artifacts, json::with_default),
      json::field("needs_review", &T::needs_review, json::with_default),
      json::field("gate", &T::gate, json::with_default),
      json::field("options_by", &T::options_by, json::with_default),
      json::field("chosen_kind", &T::chosen_kind, json::with_default | json::omit_empty),
      json::field("priority", &T::priority, json::with_default),
      json::field("due_ms", &T::due_ms, json::with_default | json::omit_empty),
      json::field("status", &T::status, json::with_default),
      json::field("snooze_until_ms", &T::snooze_until_ms, json::with_default | json::omit_empty),
      json::field("thread_id", &T::thread_id, json::with_default | json::omit_empty),
      json::field("decided", &T::decided, json::with_default | json::omit_empty),
      json::field("created_at_ms", &T::created_at_ms, json::with_default),
      json::field("updated_at_ms", &T::updated_at_ms, json::with_default),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::Card)
TAVREL_JSON_DECLARE(std::vector<tavrel::domain::Card>)

namespace tavrel::domain::card {

// The written forms: compact text, the pretty text of a whole deck (two-space indent, "[]" when empty), and the
// value (sorted keys).
std::string to_text(const Card& card);
std::string deck_text(const std::vector<Card>& cards);
json::Value to_value(const Card& card);
// The value's compact text, written without building the value: json::write(to_value(card)) byte for byte.
void append_value_text(std::string& out, const Card& card);

// One card from JSON text or from a parsed value, rewrites applied.
json::ReadResult<Card> read_card(std::string_view text);
json::ReadResult<Card> read_card(const json::Value& value);
// A JSON array of cards; one bad card refuses the list.
json::ReadResult<std::vector<Card>> read_cards(std::string_view text);
json::ReadResult<std::vector<Card>> read_cards(const json::Value& value);

}  // namespace tavrel::domain::card
