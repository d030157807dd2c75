#include "domain/chat/thread.hpp"

#include <gtest/gtest.h>

#include "domain/text/scan.hpp"
#include "support/core/text.hpp"

namespace tavrel::domain {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TruncateChars, CutsByCharactersAndMarksOnlyRealCuts) {
  const std::string forty = repeat("가", 40);
  EXPECT_EQ(thread::truncate_chars(forty, 40), forty);
  const std::string cut = thread::truncate_chars(forty + "나", 40);
  EXPECT_EQ(cut, forty + "…");
  EXPECT_EQ(text::char_count(cut), 41u);
  // An emoji of four bytes is one character and is never split.
  EXPECT_EQ(thread::truncate_chars("😀😀😀", 2), "😀😀…");
  EXPECT_EQ(thread::truncate_chars("😀😀", 2), "😀😀");
}

struct TitleCase {
  std::string in;
  std::string want;
};

class TitleFromText : public ::testing::TestWithParam<TitleCase> {};

TEST_P(TitleFromText, Title) { EXPECT_EQ(thread::title_from_text(GetParam().in), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Cases, TitleFromText,
    ::testing::Values(TitleCase{"```\n## Fix the build\n", "Fix the build"},
                      TitleCase{"   \n\t ", "새 대화"},
                      TitleCase{"```\n```\n", "새 대화"},
                      TitleCase{"", "새 대화"},
                      TitleCase{"/clear", "/clear"},
                      TitleCase{"!high [개발] 버그", "!high [개발] 버그"},
                      TitleCase{"!high 버그 고치기", "버그 고치기"},
                      TitleCase{"!high !low /go-1 버그", "버그"},
                      TitleCase{"/x.y rest", "/x.y rest"},
                      TitleCase{"! 버그", "! 버그"},  // a lone "!" is not a command word
                      TitleCase{"```python\nprint()", "python"},  // a fence with a language is a line
                      TitleCase{"> - **`코드` 리뷰**  ", "코드` 리뷰**"},
                      TitleCase{"`인라인`", "인라인"},
                      TitleCase{"\n\n  [개발] 로그인\n다음 줄", "[개발] 로그인"}));

TEST(TitleFromText, LongTitlesAreCutAtFortyCharacters) {
  const std::string long_korean = repeat("한", 50);
  EXPECT_EQ(thread::title_from_text(long_korean), repeat("한", 40) + "…");
}

TEST(NewThread, TakesTitlePreviewAndChannel) {
  auto t = thread::new_thread("[개발]   로그인\n버그", 1234, "id-1", display::built_in_channels());
  EXPECT_EQ(t.id, "id-1");
  EXPECT_EQ(t.title, "[개발]   로그인");
  EXPECT_EQ(t.preview, "[개발] 로그인 버그");
  EXPECT_EQ(t.marks.channel, std::optional<std::string>("개발"));
  EXPECT_EQ(t.state, ThreadState::running);
  EXPECT_EQ(t.updated_at_ms, 1234);
  EXPECT_EQ(t.message_count, 0u);
  EXPECT_FALSE(t.marks.archived || t.marks.pinned || t.marks.unread);
}

TEST(PreviewOf, CollapsesWhiteSpaceAndCutsAtEighty) {
  EXPECT_EQ(thread::preview_of("  a\n\n b\u3000c\t"), "a b c");
  EXPECT_EQ(thread::preview_of(repeat("나 ", 50)), repeat("나 ", 40) + "…");
}

// The preview reads only the head of a long answer; it must still be the whole text's collapsed form, cut.
TEST(PreviewOf, SameAsCollapsingTheWholeText) {
  const std::string long_word = repeat("가", 79);
  const std::string cases[] = {
      "",
      " \n\t ",
      repeat("a", 80),
      repeat("a", 81),
      repeat("a", 79) + " b",                 // the separator is the 80th character
      repeat("a", 78) + "  b",                // ... and the 80th and 81st
      "  " + long_word + "\n\n" + long_word,  // one word, then one that crosses the limit
      long_word + "\u3000나",                 // ideographic space, then the 81st character
      repeat("word  ", 20000),                 // a long answer
      repeat("x", 100) + " tail",
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(thread::preview_of(text), thread::truncate_chars(scan::collapse_white(text), 80)) << text.substr(0, 40);
    const std::string head = scan::collapse_white_head(text, 80);
    EXPECT_TRUE(scan::collapse_white(text).starts_with(head));
  }
}

TEST(PinnedTitle, TrimsUnicodeBlanksAndBlankOnlyUnpins) {
  struct Case {
    std::optional<std::string> asked;
    std::optional<std::string> pinned;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\u3000\u00a0 ", std::nullopt},  // ideographic and no-break spaces are blanks too
      {"\u3000 [개발] 로그인 \n", "[개발] 로그인"},
      {"안 쪽  빈칸", "안 쪽  빈칸"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked.value_or("(none)"));
    EXPECT_EQ(thread::pinned_title(c.asked), c.pinned);
  }
}

TEST(StripChannelTag, Cases) {
  EXPECT_EQ(thread::strip_channel_tag("[개발]"), "[개발]");
  EXPECT_EQ(thread::strip_channel_tag("  [개발]  로그인 "), "로그인 ");
  EXPECT_EQ(thread::strip_channel_tag("  로그인"), "로그인");
  EXPECT_EQ(thread::strip_channel_tag("[열림 로그인"), "[열림 로그인");
}

TEST(Label, AliasWinsUnlessBlankAndIsCutWithoutEllipsis) {
  Thread t;
  t.title = repeat("가", 30);
  t.marks.alias = "   ";
  EXPECT_EQ(thread::label(t), repeat("가", 24));
  t.marks.alias = "[개발] 별명";
  EXPECT_EQ(thread::label(t), "별명");
  t.marks.alias.reset();
  t.title = "[개발] " + repeat("a", 22) + "  b";  // the cut lands on spaces, which are trimmed
  EXPECT_EQ(thread::label(t), repeat("a", 22));
}

TEST(StartsWithTag, Cases) {
  EXPECT_TRUE(thread::starts_with_tag("  [x]"));
  EXPECT_TRUE(thread::starts_with_tag("[]"));
  EXPECT_FALSE(thread::starts_with_tag("["));
  EXPECT_FALSE(thread::starts_with_tag("[열림"));
  EXPECT_FALSE(thread::starts_with_tag("x [y]"));
}

TEST(StripTitleLabel, KeepsTheLastLabelOnwards) {
  // Each label is looked for in what the earlier ones left, so "새 제목:" ends at its "제목:".
  EXPECT_EQ(thread::strip_title_label("좋아요. 새 제목: 로그인"), "제목: 로그인");
  EXPECT_EQ(thread::strip_title_label("제목: 로그인"), "제목: 로그인");  // at the first byte: kept whole
  EXPECT_EQ(thread::strip_title_label("a 새 제목： 로그인"), "새 제목： 로그인");
  EXPECT_EQ(thread::strip_title_label("x 제목: a 제목: b"), "제목: b");
  EXPECT_EQ(thread::strip_title_label("그냥 답"), "그냥 답");
}

struct ReplyCase {
  std::string in;
  std::optional<std::string> want;
};

class ParseTitleReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ParseTitleReply, Title) { EXPECT_EQ(thread::parse_title_reply(GetParam().in), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTitleReply,
    ::testing::Values(ReplyCase{"새 제목: 로그인 오류 수정.", "로그인 오류 수정"},
                      ReplyCase{"제목을 바꿀 필요가 없습니다", std::nullopt},
                      ReplyCase{"Title: Fix login?", std::nullopt},
                      ReplyCase{"요약: 배포 준비", "요약: 배포 준비"},
                      ReplyCase{"## “배포 준비”", "배포 준비"},
                      ReplyCase{"제목:제목: 새제목: 배포", "배포"},
                      ReplyCase{"바뀐 주제：：  회의록 정리", "회의록 정리"},
                      ReplyCase{"TITLE: 배포", "배포"},      // the head word is compared lower-cased
                      ReplyCase{"Task: 배포", "배포"},       // the prefix itself is removed first
                      ReplyCase{"task: 배포", "배포"},       // the head "task" leads to the rest
                      ReplyCase{"[개발] 배포", std::nullopt},
                      ReplyCase{"배포 준비。", "배포 준비"},
                      ReplyCase{"배포 준비？완료", std::nullopt},
                      ReplyCase{"작업을 끝냈다", "작업을 끝냈다"},  // "냈다" is not among the endings
                      ReplyCase{"계획이 있다", std::nullopt},
                      ReplyCase{"지금 제목 그대로", std::nullopt},
                      ReplyCase{"SORRY, no", std::nullopt},
                      ReplyCase{"", std::nullopt}));

TEST(ParseTitleReply, LengthLimits) {
  EXPECT_EQ(thread::parse_title_reply(repeat("가", 61)), std::nullopt);
  EXPECT_EQ(thread::parse_title_reply(repeat("가", 60)), repeat("가", 40) + "…");
  // A head longer than 15 characters does not lead to the rest.
  const std::string head = repeat("제", 16);
  EXPECT_EQ(thread::parse_title_reply(head + ": 배포"), head + ": 배포");
}

TEST(RecapText, KeepsTwoCleanedLines) {
  EXPECT_EQ(thread::recap_text("- 1. 배포 완료\n\n* 2) 테스트 통과\n3. 남은 일"), "배포 완료\n테스트 통과");
  EXPECT_EQ(thread::recap_text("\n  \n"), std::nullopt);
  EXPECT_EQ(thread::recap_text("123. 세 자리\n4 공백"), "123. 세 자리\n4 공백");
  EXPECT_EQ(thread::recap_text("•· “인용”"), "인용");
  EXPECT_EQ(thread::recap_text("12]"), std::nullopt);  // nothing left after the number
  EXPECT_EQ(thread::recap_text(repeat("가", 45)), repeat("가", 44) + "…");
}

}  // namespace
}  // namespace tavrel::domain
