#include "domain/chat/queue.hpp"

#include <gtest/gtest.h>

namespace tavrel::domain {
namespace {

const std::string kSkill = "타브렐 스킬로 맥미니 노드에서 해줘.";
const std::string kFleet = "플릿 스킬로 서버 노드에서 해줘.";
const std::string kProfile = "크롬 프로필은 업무로.";

Queued item(std::string text, std::vector<std::string> attachments = {}) {
  Queued q;
  q.text = std::move(text);
  q.attachments = std::move(attachments);
  return q;
}

struct MergeCase {
  std::vector<std::string> texts;
  std::string want;
};

class MergeQueued : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeQueued, Text) {
  std::vector<Queued> qs;
  for (const auto& t : GetParam().texts) qs.push_back(item(t));
  auto m = queue::merge_queued(qs);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Items, MergeQueued,
    ::testing::Values(MergeCase{{"!high 하나", "!low 둘"}, "!low 하나\n\n둘"},
                      MergeCase{{"!새로 하나", "둘"}, "!새로 하나\n\n둘"},
                      MergeCase{{"!새로 !high 하나", "!low 둘"}, "!새로 !low 하나\n\n둘"},
                      MergeCase{{"하나", "!high"}, "!high 하나"},
                      MergeCase{{"fable, 하나", "둘"}, "하나\n\n둘"},
                      MergeCase{{"하나", "fable, 둘"}, "fable, 하나\n\n둘"},
                      MergeCase{{kSkill + "\n하나", kSkill + "\n둘"}, kSkill + "\n하나\n\n둘"},
                      MergeCase{{kProfile, "둘"}, kProfile + "\n\n둘"},
                      MergeCase{{"하나\n" + kSkill + "\n둘", "셋"}, "하나\n" + kSkill + "\n둘\n\n셋"},
                      MergeCase{{"  ", "\n"}, ""},
                      MergeCase{{kFleet + "\n" + kProfile + "\n하나", "!새로 " + kSkill + "\n둘", "  셋  "},
                                "!새로 " + kFleet + "\n" + kProfile + "\n" + kSkill + "\n하나\n\n둘\n\n셋"},
                      MergeCase{{"!새로 " + kSkill + "\n", "!high"}, "!새로 !high " + kSkill}));

TEST(MergeQueued, EmptyAndSingle) {
  EXPECT_EQ(queue::merge_queued({}), std::nullopt);
  Queued one = item("  !high " + kSkill + "\n하나  ", {"a", "a"});
  auto m = queue::merge_queued(std::span(&one, 1));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, one.text);
  EXPECT_EQ(m->attachments, one.attachments);
}

TEST(MergeQueued, AttachmentsOnceInOrder) {
  std::vector<Queued> qs{item("x", {"a", "b"}), item("y", {"b", "c"})};
  EXPECT_EQ(queue::merge_queued(qs)->attachments, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(SplitDirectives, Cases) {
  using S = queue::DirectiveSplit;
  EXPECT_EQ(queue::split_directives("  !HIGH  Fable: 하나 "), (S{"!HIGH Fable:", "하나 "}));
  EXPECT_EQ(queue::split_directives("  하나"), (S{"", "  하나"}));
  EXPECT_EQ(queue::split_directives("fable fable 하나"), (S{"fable", "fable 하나"}));
  EXPECT_EQ(queue::split_directives("!fable fable 하나"), (S{"!fable fable", "하나"}));
  EXPECT_EQ(queue::split_directives("!low ! 하나"), (S{"!low", "! 하나"}));
  EXPECT_EQ(queue::split_directives("!새로"), (S{"!새로", ""}));
}

TEST(SkillPrompt, PeelsOnlyLinesFollowedByALineFeed) {
  using S = queue::SkillSplit;
  EXPECT_EQ(queue::skill_prompt(kSkill + "\n" + kProfile + "\n본문"), (S{{kSkill, kProfile}, "본문"}));
  EXPECT_EQ(queue::skill_prompt(kSkill), (S{{}, kSkill}));
  EXPECT_EQ(queue::skill_prompt("타브렐 스킬로 아무거나\n본문"), (S{{}, "타브렐 스킬로 아무거나\n본문"}));
  EXPECT_EQ(queue::skill_prompt(kProfile + "\n\n본문"), (S{{kProfile}, "\n본문"}));
}

TEST(RetryDelay, DoublesToSixtySeconds) {
  EXPECT_EQ(queue::retry_delay_ms(0), 5000u);
  EXPECT_EQ(queue::retry_delay_ms(1), 10000u);
  EXPECT_EQ(queue::retry_delay_ms(3), 40000u);
  EXPECT_EQ(queue::retry_delay_ms(4), 60000u);
  EXPECT_EQ(queue::retry_delay_ms(UINT32_MAX), 60000u);
}

}  // namespace
}  // namespace tavrel::domain
