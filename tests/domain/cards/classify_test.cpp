#include "domain/cards/classify.hpp"

#include <gtest/gtest.h>

namespace tavrel::domain {
namespace {

std::vector<std::string> labels(const Card& c) {
  std::vector<std::string> out;
  for (const auto& o : c.options) out.push_back(o.label);
  return out;
}

Card base(std::string source = "slack") {
  Card c;
  c.source = std::move(source);
  c.source_ref = "r";
  c.title = "제목";
  return c;
}

constexpr const char* kDefault = "가장 알맞게 처리";
constexpr const char* kReview = "산출물 검토 — 누락·오류 판정";
constexpr const char* kImprove = "고도화 — 개선점 모두 반영 후 전후 검증";
constexpr const char* kShare = "개선 플랜 세워 링크로 정리";
constexpr const char* kShip = "검증 통과하면 커밋·푸시";
constexpr const char* kSubmit = "검증 통과하면 제출";

TEST(CompleteOptions, AddsWhatTheCardsWorkNeedsOnceAndOnlyOnce) {
  struct Case {
    std::string source;
    bool artifact;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"slack", false, {kDefault}},
      {"slack", true, {kDefault, kReview, kImprove, kShare}},
      {"github", true, {kDefault, kReview, kImprove, kShare, kShip}},
      {"tavrel", true, {kDefault, kReview, kImprove, kShare, kShip}},
      {"gitlab", true, {kDefault, kReview, kImprove, kShare, kShip}},
      {"GitHub", true, {kDefault, kReview, kImprove, kShare}},
  };
  for (const Case& c : cases) {
    Card card = base(c.source);
    if (c.artifact) card.artifacts.push_back(Artifact{"pr", "https://x", "", std::nullopt});
    card::complete_options(card);
    EXPECT_EQ(labels(card), c.want) << c.source;
    EXPECT_EQ(card.needs_review, c.artifact);
    const Card once = card;
    card::complete_options(card);
    EXPECT_EQ(card, once) << c.source << ": a second run changes nothing";
  }
  Card shipped = base("github");
  shipped.artifacts.push_back(Artifact{"pr", "https://x", "", std::nullopt});
  card::complete_options(shipped);
  EXPECT_TRUE(shipped.options.back().external);
  EXPECT_EQ(shipped.options[1].why, "링크·이미지를 열어 보고 판정만 한다");
}

TEST(CompleteOptions, ModelAndInboxChoicesAreKeptButRepliesGoOutside) {
  Card model = base();
  model.options_by = "model";
  model.artifacts.push_back(Artifact{"doc", "https://x", "", std::nullopt});
  model.options.push_back(CardOption{"답장", OptionKind::reply, "", false, std::nullopt, std::nullopt, std::nullopt});
  card::complete_options(model);
  EXPECT_EQ(labels(model), (std::vector<std::string>{"답장"}));
  EXPECT_TRUE(model.options[0].external);
  EXPECT_TRUE(model.needs_review);

  Card other_case = model;
  other_case.options_by = "Model";
  card::complete_options(other_case);
  EXPECT_EQ(other_case.options.size(), 4u);
  EXPECT_TRUE(other_case.options[0].external);
}

TEST(CompleteOptions, ContestCardsGetASubmitOption) {
  struct Case {
    const char* what;
    Card card;
    bool submit_added;
  };
  Card title = base();
  title.title = "GLOBAL HACKATHON 2027";
  Card tag = base();
  tag.tags = {"해커톤"};
  Card in_hint = base();
  in_hint.hint = "공모전";
  in_hint.context.situation = "contest";
  Card has_submit = base();
  has_submit.body = "공모전 마감";
  has_submit.options.push_back(CardOption{"오늘 제출", OptionKind::ship, "", true, std::nullopt, std::nullopt, std::nullopt});
  Card submit_like = base();
  submit_like.context.ask = "공모 접수할까요";
  submit_like.options.push_back(CardOption{"접수하기", OptionKind::ship, "", true, std::nullopt, std::nullopt, std::nullopt});
  const Case cases[] = {{"capital letters in the title", title, true},
                        {"a tag", tag, true},
                        {"only the hint and situation", in_hint, false},
                        {"a label with the word", has_submit, false},
                        {"a label without the word", submit_like, true}};
  for (const Case& c : cases) {
    Card card = c.card;
    card::complete_options(card);
    EXPECT_EQ(labels(card).back() == kSubmit, c.submit_added) << c.what;
    if (c.submit_added) {
      EXPECT_TRUE(card.options.back().external);
      EXPECT_TRUE(card.options.back().action->starts_with("요강·제출 양식 기준으로"));
    }
  }
}

}  // namespace
}  // namespace tavrel::domain
