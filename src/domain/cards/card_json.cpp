#include "domain/cards/card_json.hpp"

#include <type_traits>

TAVREL_JSON_DEFINE(tavrel::domain::OptionKind)
TAVREL_JSON_DEFINE(tavrel::domain::CardStatus)
TAVREL_JSON_DEFINE(tavrel::domain::CardOption)
TAVREL_JSON_DEFINE(tavrel::domain::CardContext)
TAVREL_JSON_DEFINE(tavrel::domain::Artifact)
TAVREL_JSON_DEFINE(tavrel::domain::Card)
TAVREL_JSON_DEFINE(std::vector<tavrel::domain::Card>)

namespace tavrel::domain::card {

namespace {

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

json::ReadResult<Card> read_card(std::string_view text) { return upgraded(json::from_json_text<Card>(text)); }
json::ReadResult<Card> read_card(const json::Value& value) { return upgraded(json::from_value<Card>(value)); }
json::ReadResult<std::vector<Card>> read_cards(std::string_view text) {
  return upgraded(json::from_json_text<std::vector<Card>>(text));
}
json::ReadResult<std::vector<Card>> read_cards(const json::Value& value) {
  return upgraded(json::from_value<std::vector<Card>>(value));
}

}  // namespace tavrel::domain::card
