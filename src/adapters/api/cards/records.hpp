#pragma once
// Request records of the card routes (the swipe body and the list query) and the test that keeps an
// option a model proposed for a card.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/cards/service.hpp"
#include "domain/cards/swipe_json.hpp"
#include "support/core/json/record.hpp"

namespace tavrel::adapters::http_cards {

// The swipe body is the service's swipe as the user made it.
using SwipeBody = app::cards::SwipeInput;

struct ListQuery {
  std::optional<std::string> all;  // present with any value, "false" and "" included
  std::optional<std::uint64_t> limit;
  bool operator==(const ListQuery&) const = default;
};

}  // namespace tavrel::adapters::http_cards

namespace tavrel::adapters {

// The option kinds a model may propose for a card.
inline constexpr std::string_view model_option_kinds[] = {"execute", "review", "improve", "share",
                                                          "ship",    "research", "reply"};

// True when the option is an object whose "label" is present and filled (not null, false or "") and
// whose "kind" (the empty word when missing or not a text) is one of the allowed kinds exactly.
bool card_prompt_option_matches(std::span<const std::string_view> kinds, const json::Value& option);

}  // namespace tavrel::adapters

template <>
struct tavrel::json::Describe<tavrel::adapters::http_cards::SwipeBody> {
  using T = tavrel::adapters::http_cards::SwipeBody;
  static constexpr std::string_view name = "SwipeBody";
  static constexpr auto fields = std::tuple{
      json::field("dir", &T::dir),
      json::field("option", &T::option, json::as_usize),
      json::field("note", &T::note),
      json::field("until_ms", &T::until_ms),
      json::field("option_label", &T::option_label),
  };
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_cards::SwipeBody)

template <>
struct tavrel::json::Describe<tavrel::adapters::http_cards::ListQuery> {
  using T = tavrel::adapters::http_cards::ListQuery;
  static constexpr std::string_view name = "ListQuery";
  static constexpr auto fields = std::tuple{json::field("all", &T::all), json::field("limit", &T::limit)};
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_cards::ListQuery)
