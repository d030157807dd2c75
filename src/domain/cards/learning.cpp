#include "domain/cards/learning.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

TAVREL_JSON_DEFINE(tavrel::domain::LearningArm)
TAVREL_JSON_DEFINE(tavrel::domain::CardLearning)

namespace tavrel::domain {

namespace {

constexpr std::array<float, 9> kBaseRates = {0.12F, 0.39F, 0.15F, 0.13F, 0.13F, 0.06F, 0.05F, 0.39F, 0.13F};
constexpr float kTopRate = 0.39F;
constexpr float kTopPrior = 0.7F;
constexpr float kPriorWeight = 10.0F;

std::string key_of(std::string_view context, OptionKind kind) {
  std::string key(context);
  key += '|';
  key += card::as_str(kind);
  return key;
}

LearningArm prior(OptionKind kind) {
  float p = card::base_rate(kind) / kTopRate * kTopPrior;
  p = std::clamp(p, 0.05F, 0.95F);
  return {kPriorWeight * p, kPriorWeight * (1.0F - p)};
}

void count(LearningArm& arm, bool win) {
  if (win) arm.a += 1.0F;
  else arm.b += 1.0F;
}

// The fit the ranking orders by: a missing or non-finite one counts as 0.
float rank_value(const CardOption& o) { return o.fit && std::isfinite(*o.fit) ? *o.fit : 0.0F; }

}  // namespace

LearningArm CardLearning::arm(std::string_view context, OptionKind kind) const {
  if (auto it = arms.find(key_of(context, kind)); it != arms.end()) return it->second;
  if (auto it = arms.find(key_of(card::kAllSources, kind)); it != arms.end()) return it->second;
  return prior(kind);
}

std::pair<float, float> CardLearning::mean(std::string_view context, OptionKind kind) const {
  const LearningArm x = arm(context, kind);
  const float total = x.a + x.b;
  return {x.a / total, total};
}

void CardLearning::learn(std::string_view context, OptionKind kind, bool win) {
  LearningArm own = arm(context, kind);
  count(own, win);
  arms[key_of(context, kind)] = own;
  LearningArm all = arm(card::kAllSources, kind);
  count(all, win);
  arms[key_of(card::kAllSources, kind)] = all;
}

void CardLearning::record_swipe(const Card& shown, bool chosen, std::size_t index, bool rejected) {
  ++swipes;
  if (shown.options.empty()) return;
  if (chosen && index < shown.options.size()) {
    const OptionKind winner = shown.options[index].kind;
    learn(shown.source, winner, true);
    std::vector<OptionKind> seen{winner};
    for (const CardOption& o : shown.options) {
      if (std::find(seen.begin(), seen.end(), o.kind) != seen.end()) continue;
      seen.push_back(o.kind);
      learn(shown.source, o.kind, false);
    }
  } else if (rejected) {
    learn(shown.source, shown.options.front().kind, false);
  }
}

namespace card {

float base_rate(OptionKind kind) { return kBaseRates[static_cast<std::size_t>(kind)]; }

void rank_options(Card& card, const CardLearning& learning) {
  for (CardOption& o : card.options) {
    float x = learning.mean(card.source, o.kind).first;
    if (o.confidence) {
      // A stored confidence may lie beyond a 32-bit float, and a table arm that counts nothing has no mean: such a
      // mix is no fit (infinite, ranked as none).
      const double mixed = (*o.confidence + static_cast<double>(x)) * 0.5;
      x = option_number_fits(mixed) ? static_cast<float>(mixed)
                                    : (mixed > 0 ? 1.0F : -1.0F) * std::numeric_limits<float>::infinity();
    }
    o.fit = x;
  }
  if (card.options.size() >= 2) {
    std::stable_sort(card.options.begin(), card.options.end(),
                     [](const CardOption& l, const CardOption& r) { return rank_value(l) > rank_value(r); });
  }
  if (card.options.size() > kMaxShownOptions) card.options.resize(kMaxShownOptions);
  card.gate = !card.options.empty() && card.options.front().external && rank_value(card.options.front()) < kGateFit;
}

std::optional<SwipeLesson> swipe_lesson(const Card& shown, Swipe dir, std::uint64_t option) {
  switch (dir) {
    case Swipe::right:
      return SwipeLesson{shown, true, static_cast<std::size_t>(std::min<std::uint64_t>(option, SIZE_MAX)), false};
    case Swipe::left:
    case Swipe::down: return SwipeLesson{shown, false, 0, true};
    case Swipe::up:
    case Swipe::instruct: break;
  }
  return std::nullopt;
}

std::optional<OptionKind> chosen_kind(const Card& shown, std::uint64_t option) {
  if (option < shown.options.size()) return shown.options[option].kind;
  return std::nullopt;
}

}  // namespace card
}  // namespace tavrel::domain
