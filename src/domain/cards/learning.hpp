#pragma once
// The learning table of card choices (card_prefs.json): win and loss counts per card source and option kind,
// with a prior worth ten swipes, and the option ranking that orders a card's options by it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "domain/cards/card.hpp"
#include "domain/cards/swipe.hpp"
#include "support/core/json/record.hpp"

namespace tavrel::domain {

struct LearningArm {
  float a = 0;  // wins plus the prior's share
  float b = 0;  // losses plus the prior's share
  bool operator==(const LearningArm&) const = default;
};

struct CardLearning {
  std::map<std::string, LearningArm> arms;  // "<source>|<kind>", "*" for all sources
  std::uint32_t swipes = 0;
  bool operator==(const CardLearning&) const = default;

  // The context's own arm, else the all-sources arm, else the prior of the kind.
  LearningArm arm(std::string_view context, OptionKind kind) const;
  // a / (a + b) of arm(), with a + b.
  std::pair<float, float> mean(std::string_view context, OptionKind kind) const;
  // One win or loss under the context and under "*".
  void learn(std::string_view context, OptionKind kind, bool win);
  // One swipe on the card as the user saw it: the chosen option's kind wins and the card's other kinds lose
  // once each; a rejected card's first kind loses.
  void record_swipe(const Card& shown, bool chosen, std::size_t index, bool rejected);
};

namespace card {

inline constexpr std::string_view kAllSources = "*";
inline constexpr std::size_t kMaxShownOptions = 4;
inline constexpr float kGateFit = 0.8F;

float base_rate(OptionKind kind);

// Sets every option's fit from the table (mixed with its confidence), orders the options by fit (stable,
// a missing or non-finite fit counting as 0), keeps four, and sets `gate` when the top option goes outside
// with a fit below 0.8.
void rank_options(Card& card, const CardLearning& learning);

// What a swipe teaches the learning table: the choice on the card as the user saw it.
struct SwipeLesson {
  Card shown;
  bool chosen = false;
  std::size_t index = 0;
  bool rejected = false;
};
// A right swipe chooses the option at `option`, a left or down swipe rejects the card; up and instruct teach
// nothing.
std::optional<SwipeLesson> swipe_lesson(const Card& shown, Swipe dir, std::uint64_t option);
// The kind of the option at `option` on the card as shown; none past its options.
std::optional<OptionKind> chosen_kind(const Card& shown, std::uint64_t option);

}  // namespace card
}  // namespace tavrel::domain

template <>
struct tavrel::json::Describe<tavrel::domain::LearningArm> {
  using T = tavrel::domain::LearningArm;
  static constexpr std::string_view name = "Arm";
  static constexpr auto fields = std::tuple{json::field("a", &T::a), json::field("b", &T::b)};
};
TAVREL_JSON_DECLARE(tavrel::domain::LearningArm)

template <>
struct tavrel::json::Describe<tavrel::domain::CardLearning> {
  using T = tavrel::domain::CardLearning;
  static constexpr std::string_view name = "Prefs";
  static constexpr auto fields = std::tuple{
      json::field("arms", &T::arms, json::with_default),
      json::field("swipes", &T::swipes, json::with_default),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::CardLearning)
