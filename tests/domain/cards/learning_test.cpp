#include "domain/cards/learning.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace tavrel::domain {
namespace {

CardOption option(std::string label, OptionKind kind, bool external = false, std::optional<float> confidence = {}) {
  return CardOption{std::move(label), kind, "", external, std::nullopt, std::nullopt, confidence};
}

Card card_with(std::string source, std::vector<CardOption> options) {
  Card c;
  c.id = "c1";
  c.source = std::move(source);
  c.source_ref = "r";
  c.title = "t";
  c.options = std::move(options);
  return c;
}

void expect_arm(const CardLearning& l, const std::string& key, float a, float b) {
  auto it = l.arms.find(key);
  ASSERT_NE(it, l.arms.end()) << key;
  EXPECT_FLOAT_EQ(it->second.a, a) << key;
  EXPECT_FLOAT_EQ(it->second.b, b) << key;
}

TEST(CardLearning, PriorsWeighTenSwipesAndTheTopKindsStartAtSevenTenths) {
  const CardLearning empty;
  struct Case {
    OptionKind kind;
    float a, b, mean;
  };
  const Case cases[] = {
      {OptionKind::execute, 7, 3, 0.7F},
      {OptionKind::close, 7, 3, 0.7F},
      {OptionKind::research, 0.8974359F, 9.102564F, 0.08974359F},
      {OptionKind::review, 2.6923077F, 7.3076923F, 0.26923078F},
      {OptionKind::keep, 2.3333333F, 7.6666667F, 0.23333332F},
      {OptionKind::reply, 2.1538463F, 7.8461537F, 0.21538463F},
      {OptionKind::ship, 1.0769231F, 8.923077F, 0.107692316F},
  };
  for (const Case& c : cases) {
    const LearningArm arm = empty.arm("tavrel", c.kind);
    EXPECT_FLOAT_EQ(arm.a, c.a) << card::as_str(c.kind);
    EXPECT_FLOAT_EQ(arm.b, c.b) << card::as_str(c.kind);
    EXPECT_FLOAT_EQ(arm.a + arm.b, 10.0F);
    EXPECT_FLOAT_EQ(empty.mean("tavrel", c.kind).first, c.mean) << card::as_str(c.kind);
  }
}

TEST(CardLearning, ARightSwipeTeachesTheWinnerAndEachOtherKindOnce) {
  CardLearning l;
  l.record_swipe(card_with("tavrel", {option("go", OptionKind::execute), option("answer", OptionKind::reply),
                                      option("again", OptionKind::reply), option("same", OptionKind::execute)}),
                 true, 0, false);
  EXPECT_EQ(l.swipes, 1u);
  EXPECT_EQ(l.arms.size(), 4u);
  expect_arm(l, "tavrel|execute", 8, 3);
  expect_arm(l, "*|execute", 8, 3);
  expect_arm(l, "tavrel|reply", 2.1538463F, 8.846154F);
  expect_arm(l, "*|reply", 2.1538463F, 8.846154F);

  // Another source starts from the all-sources arm.
  l.record_swipe(card_with("kg", {option("go", OptionKind::execute)}), true, 0, false);
  expect_arm(l, "kg|execute", 9, 3);
  expect_arm(l, "*|execute", 9, 3);
  expect_arm(l, "tavrel|execute", 8, 3);
  EXPECT_EQ(l.swipes, 2u);
}

TEST(CardLearning, LeftSwipesTeachTheFirstKindAndOutOfRangeChoicesOnlyCount) {
  CardLearning left;
  left.record_swipe(card_with("kg", {option("a", OptionKind::share), option("b", OptionKind::ship)}), false, 0, true);
  EXPECT_EQ(left.arms.size(), 2u);
  expect_arm(left, "kg|share", 2.3333333F, 8.666667F);
  expect_arm(left, "*|share", 2.3333333F, 8.666667F);

  CardLearning beyond;
  beyond.record_swipe(card_with("kg", {option("a", OptionKind::share)}), true, 1, false);
  EXPECT_EQ(beyond.swipes, 1u);
  EXPECT_TRUE(beyond.arms.empty());

  CardLearning no_options;
  no_options.record_swipe(card_with("kg", {}), false, 0, true);
  EXPECT_EQ(no_options.swipes, 1u);
  EXPECT_TRUE(no_options.arms.empty());
}

TEST(CardLearning, FileFormRoundTripsAndMissingMembersDefault) {
  CardLearning l;
  l.learn("tavrel", OptionKind::execute, true);
  l.swipes = 3;
  EXPECT_EQ(json::to_pretty_text(l),
            "{\n  \"arms\": {\n    \"*|execute\": {\n      \"a\": 8.0,\n      \"b\": 3.0\n    },\n"
            "    \"tavrel|execute\": {\n      \"a\": 8.0,\n      \"b\": 3.0\n    }\n  },\n  \"swipes\": 3\n}");
  auto back = json::from_json_text<CardLearning>(json::to_pretty_text(l));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, l);
  EXPECT_EQ(json::from_json_text<CardLearning>("{}").value(), CardLearning{});
  EXPECT_FALSE(json::from_json_text<CardLearning>(R"({"swipes":1,"swipes":2})"));
  EXPECT_FALSE(json::from_json_text<CardLearning>(R"({"arms":{"x|reply":{"a":1}}})"));
}

TEST(RankOptions, OrdersByFitKeepsFourAndIsStable) {
  Card c = card_with("tavrel", {option("research", OptionKind::research), option("ship", OptionKind::ship),
                                option("execute", OptionKind::execute), option("review", OptionKind::review),
                                option("reply", OptionKind::reply), option("close", OptionKind::close)});
  card::rank_options(c, CardLearning{});
  ASSERT_EQ(c.options.size(), 4u);
  EXPECT_EQ(c.options[0].label, "execute");
  EXPECT_EQ(c.options[1].label, "close");
  EXPECT_EQ(c.options[2].label, "review");
  EXPECT_EQ(c.options[3].label, "reply");
  EXPECT_FLOAT_EQ(*c.options[2].fit, 0.26923078F);

  Card confident = card_with("tavrel", {option("low", OptionKind::research, false, 1.0F), option("top", OptionKind::execute)});
  card::rank_options(confident, CardLearning{});
  EXPECT_EQ(confident.options[0].label, "top");
  EXPECT_FLOAT_EQ(*confident.options[1].fit, static_cast<float>((1.0 + 0.08974359) * 0.5));
}

TEST(RankOptions, TheGateFollowsTheTopOptionsReachAndFit) {
  struct Case {
    const char* what;
    LearningArm arm;
    bool external_first;
    bool gate;
  };
  const Case cases[] = {
      {"external at exactly 0.8", {8, 2}, true, false},
      {"external at 0.79", {79, 21}, true, true},
      {"internal at 0.1", {1, 9}, false, false},
      {"external with an arm that counts nothing", {0, 0}, true, true},
  };
  for (const Case& c : cases) {
    CardLearning l;
    l.arms["tavrel|share"] = c.arm;
    Card card = card_with("tavrel", {option("top", OptionKind::share, c.external_first)});
    card.gate = !c.gate;
    card::rank_options(card, l);
    EXPECT_EQ(card.gate, c.gate) << c.what;
  }
  Card second_external = card_with("tavrel", {option("a", OptionKind::execute), option("b", OptionKind::reply, true)});
  card::rank_options(second_external, CardLearning{});
  EXPECT_FALSE(second_external.gate);
  Card none = card_with("tavrel", {});
  none.gate = true;
  card::rank_options(none, CardLearning{});
  EXPECT_FALSE(none.gate);
}

TEST(RankOptions, ANonFiniteFitRanksAsZero) {
  CardLearning l;
  l.arms["tavrel|ship"] = LearningArm{0, 0};
  Card c = card_with("tavrel", {option("nan", OptionKind::ship), option("low", OptionKind::research),
                                option("nan2", OptionKind::ship)});
  card::rank_options(c, l);
  EXPECT_EQ(c.options[0].label, "low");
  EXPECT_EQ(c.options[1].label, "nan");
  EXPECT_EQ(c.options[2].label, "nan2");
}

// The range an option's number is kept in: a 32-bit float's, edges included. The text reader never gives a
// non-finite number, but the rule says no to one.
TEST(OptionNumbers, FitWithinAFloatsRange) {
  const double top = std::numeric_limits<float>::max();
  const double past_top = std::nextafter(top, std::numeric_limits<double>::infinity());
  struct Case {
    const char* what;
    double number;
    bool fits;
  };
  const Case cases[] = {
      {"zero", 0.0, true},
      {"one", 1.0, true},
      {"a fraction", 0.25, true},
      {"negative", -1.0, true},
      {"the largest float", top, true},
      {"just past the largest float", past_top, false},
      {"the most negative float", -top, true},
      {"just past the most negative float", -past_top, false},
      {"huge", 1e300, false},
      {"hugely negative", -1e300, false},
      {"infinite", std::numeric_limits<double>::infinity(), false},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(card::option_number_fits(c.number), c.fits) << c.what;
}

// The fit of an option with a confidence is the mean of the confidence and the table's rate (0.5 under an arm of
// one win and one loss). A mix past a float's range is an infinite fit of its sign; a mix that is no number (an
// arm that counts nothing has no rate) is minus infinity.
TEST(RankOptions, AMixOutsideAFloatsRangeIsAnInfiniteFit) {
  const float top = std::numeric_limits<float>::max();
  const double past_top = std::nextafter(static_cast<double>(top), std::numeric_limits<double>::infinity());
  const float inf = std::numeric_limits<float>::infinity();
  const LearningArm even{1, 1};
  const LearningArm empty{0, 0};
  struct Case {
    const char* what;
    LearningArm arm;
    std::optional<double> confidence;
    float fit;  // NaN: the fit is no number
  };
  const Case cases[] = {
      {"no confidence", even, std::nullopt, 0.5F},
      {"zero", even, 0.0, 0.25F},
      {"one", even, 1.0, 0.75F},
      {"a fraction", even, 0.25, 0.375F},
      {"negative", even, -1.0, -0.25F},
      {"a mix of the largest float", even, 2 * static_cast<double>(top), top},
      {"a mix just past the largest float", even, 2 * past_top, inf},
      {"a mix of the most negative float", even, -2 * static_cast<double>(top), -top},
      {"a mix just past the most negative float", even, -2 * past_top, -inf},
      {"huge", even, 1e300, inf},
      {"hugely negative", even, -1e300, -inf},
      {"the largest double", even, std::numeric_limits<double>::max(), inf},
      {"an arm that counts nothing", empty, 0.5, -inf},
      {"an arm that counts nothing, no confidence", empty, std::nullopt, std::numeric_limits<float>::quiet_NaN()},
  };
  for (const Case& c : cases) {
    CardLearning l;
    l.arms["tavrel|execute"] = c.arm;
    Card card = card_with("tavrel", {option("go", OptionKind::execute)});
    card.options[0].confidence = c.confidence;
    card::rank_options(card, l);
    ASSERT_TRUE(card.options[0].fit) << c.what;
    const double fit = *card.options[0].fit;
    if (std::isnan(c.fit)) EXPECT_TRUE(std::isnan(fit)) << c.what;
    else EXPECT_EQ(fit, static_cast<double>(c.fit)) << c.what;
  }
}

// A right swipe teaches the option it chose (an option past the card's options has no kind), a left or down swipe
// rejects the card, up and instruct teach nothing.
TEST(CardLearning, WhatEachSwipeDirectionTeaches) {
  const Card shown = card_with("tavrel", {option("go", OptionKind::execute), option("answer", OptionKind::reply)});
  struct Case {
    Swipe dir;
    std::uint64_t option;
    std::optional<card::SwipeLesson> want;
    std::optional<OptionKind> kind;
  };
  const Case cases[] = {
      {Swipe::right, 1, card::SwipeLesson{shown, true, 1, false}, OptionKind::reply},
      {Swipe::right, 7, card::SwipeLesson{shown, true, 7, false}, std::nullopt},
      {Swipe::left, 1, card::SwipeLesson{shown, false, 0, true}, OptionKind::reply},
      {Swipe::down, 0, card::SwipeLesson{shown, false, 0, true}, OptionKind::execute},
      {Swipe::up, 0, std::nullopt, OptionKind::execute},
      {Swipe::instruct, 0, std::nullopt, OptionKind::execute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.dir));
    const auto got = card::swipe_lesson(shown, c.dir, c.option);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->shown, shown);
      EXPECT_EQ(got->chosen, c.want->chosen);
      EXPECT_EQ(got->index, c.want->index);
      EXPECT_EQ(got->rejected, c.want->rejected);
    }
    EXPECT_EQ(card::chosen_kind(shown, c.option), c.kind);
  }
}

}  // namespace
}  // namespace tavrel::domain
