#include "domain/cards/card_json.hpp"

#include <type_traits>

#include "support/core/json/value_text.hpp"

TAVREL_JSON_DEFINE(tavrel::domain::OptionKind)
TAVREL_JSON_DEFINE(tavrel::domain::CardStatus)
TAVREL_JSON_DEFINE(tavrel::domain::CardOption)
TAVREL_JSON_DEFINE(tavrel::domain::CardContext)
TAVREL_JSON_DEFINE(tavrel::domain::Artifact)
TAVREL_JSON_DEFINE(tavrel::domain::Card)
TAVREL_JSON_DEFINE(std::vector<tavrel::domain::Card>)

// The written form: the card's members that are left out when blank become optional here.
namespace tavrel::domain::card::written {

struct Option {
  std::string label;
  OptionKind kind = OptionKind::execute;
  std::optional<std::string> why;
  std::optional<bool> external;
  std::optional<double> fit;
  std::optional<std::string> action;
  std::optional<double> confidence;
};

struct Context {
  std::optional<std::string> situation;
  std::optional<std::string> ask;
  std::optional<std::vector<std::string>> next_steps;
  std::optional<std::vector<std::string>> related;
};

struct Link {
  std::string kind;
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> thumb;
};

struct Entry {
  std::string id, source, source_ref;
  std::optional<std::string> group;
  std::string place, sender, title, body;
  std::optional<std::string> url;
  std::vector<std::string> tags;
  std::string hint;
  std::vector<Option> options;
  Context context;
  std::vector<Link> artifacts;
  bool needs_review = false;
  bool gate = false;
  std::optional<std::string> options_by;
  std::optional<OptionKind> chosen_kind;
  std::int32_t priority = 0;
  std::optional<std::int64_t> due_ms;
  CardStatus status = CardStatus::pending;
  std::optional<std::int64_t> snooze_until_ms;
  std::optional<std::string> thread_id;
  std::optional<std::string> decided;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
};

}  // namespace tavrel::domain::card::written

namespace w = ::tavrel::domain::card::written;

template <>
struct tavrel::json::Describe<w::Option> {
  using T = w::Option;
  static constexpr std::string_view name = "CardOption";
  static constexpr auto fields = std::tuple{
      json::field("label", &T::label),
      json::field("kind", &T::kind),
      json::field("why", &T::why, json::omit_empty),
      json::field("external", &T::external, json::omit_empty),
      json::field("fit", &T::fit, json::omit_empty),
      json::field("action", &T::action, json::omit_empty),
      json::field("confidence", &T::confidence, json::omit_empty),
  };
};

template <>
struct tavrel::json::Describe<w::Context> {
  using T = w::Context;
  static constexpr std::string_view name = "CardContext";
  static constexpr auto fields = std::tuple{
      json::field("situation", &T::situation, json::omit_empty),
      json::field("ask", &T::ask, json::omit_empty),
      json::field("next_steps", &T::next_steps, json::omit_empty),
      json::field("related", &T::related, json::omit_empty),
  };
};

template <>
struct tavrel::json::Describe<w::Link> {
  using T = w::Link;
  static constexpr std::string_view name = "Artifact";
  static constexpr auto fields = std::tuple{
      json::field("kind", &T::kind),
      json::field("url", &T::url),
      json::field("title", &T::title, json::omit_empty),
      json::field("thumb", &T::thumb, json::omit_empty),
  };
};

template <>
struct tavrel::json::Describe<w::Entry> {
  using T = w::Entry;
  static constexpr std::string_view name = "Card";
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("source", &T::source),
      json::field("source_ref", &T::source_ref),
      json::field("group", &T::group, json::omit_empty),
      json::field("place", &T::place),
      json::field("sender", &T::sender),
      json::field("title", &T::title),
      json::field("body", &T::body),
      json::field("url", &T::url, json::omit_empty),
      json::field("tags", &T::tags),
      json::field("hint", &T::hint),
      json::field("options", &T::options),
      json::field("context", &T::context),
      json::field("artifacts", &T::artifacts),
      json::field("needs_review", &T::needs_review),
      json::field("gate", &T::gate),
      json::field("options_by", &T::options_by, json::omit_empty),
      json::field("chosen_kind", &T::chosen_kind, json::omit_empty),
      json::field("priority", &T::priority),
      json::field("due_ms", &T::due_ms, json::omit_empty),
      json::field("status", &T::status),
      json::field("snooze_until_ms", &T::snooze_until_ms, json::omit_empty),
      json::field("thread_id", &T::thread_id, json::omit_empty),
      json::field("decided", &T::decided, json::omit_empty),
      json::field("created_at_ms", &T::created_at_ms),
      json::field("updated_at_ms", &T::updated_at_ms),
  };
};

namespace tavrel::domain::card {

namespace {

template <class T>
std::optional<T> filled(const T& v) {
  if (v.empty()) return std::nullopt;
  return v;
}

w::Entry written_form(const Card& c) {
  w::Entry e;
  e.id = c.id;
  e.source = c.source;
  e.source_ref = c.source_ref;
  e.group = filled(c.group);
  e.place = c.place;
  e.sender = c.sender;
  e.title = c.title;
  e.body = c.body;
  e.url = c.url;
  e.tags = c.tags;
  e.hint = c.hint;
  for (const CardOption& o : c.options) {
    e.options.push_back(w::Option{o.label, o.kind, filled(o.why), o.external ? std::optional<bool>(true) : std::nullopt,
                                  o.fit, o.action, o.confidence});
  }
  e.context = {filled(c.context.situation), filled(c.context.ask), filled(c.context.next_steps),
               filled(c.context.related)};
  for (const Artifact& a : c.artifacts) e.artifacts.push_back(w::Link{a.kind, a.url, filled(a.title), a.thumb});
  e.needs_review = c.needs_review;
  e.gate = c.gate;
  e.options_by = filled(c.options_by);
  e.chosen_kind = c.chosen_kind;
  e.priority = c.priority;
  e.due_ms = c.due_ms;
  e.status = c.status;
  e.snooze_until_ms = c.snooze_until_ms;
  e.thread_id = c.thread_id;
  e.decided = c.decided;
  e.created_at_ms = c.created_at_ms;
  e.updated_at_ms = c.updated_at_ms;
  return e;
}

std::vector<w::Entry> written_deck(const std::vector<Card>& cards) {
  std::vector<w::Entry> out;
  out.reserve(cards.size());
  for (const Card& c : cards) out.push_back(written_form(c));
  return out;
}

template <class R>
R upgraded(R read) {
  if (read) {
    if constexpr (std::is_same_v<typename R::value_type, Card>) {
      upgrade(*read);
    } else {
      for (Card& c : *read) upgrade(c);
    }
  }
  return read;
}

}  // namespace

std::string to_text(const Card& card) { return json::to_json_text(written_form(card)); }
std::string deck_text(const std::vector<Card>& cards) { return json::to_pretty_text(written_deck(cards)); }
json::Value to_value(const Card& card) { return json::to_value(written_form(card)); }
void append_value_text(std::string& out, const Card& card) { json::append_value_text(out, written_form(card)); }

json::ReadResult<Card> read_card(std::string_view text) { return upgraded(json::from_json_text<Card>(text)); }
json::ReadResult<Card> read_card(const json::Value& value) { return upgraded(json::from_value<Card>(value)); }
json::ReadResult<std::vector<Card>> read_cards(std::string_view text) {
  return upgraded(json::from_json_text<std::vector<Card>>(text));
}
json::ReadResult<std::vector<Card>> read_cards(const json::Value& value) {
  return upgraded(json::from_value<std::vector<Card>>(value));
}

}  // namespace tavrel::domain::card
