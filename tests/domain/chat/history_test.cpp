#include "domain/chat/history.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/core/text.hpp"

namespace tavrel::domain {
namespace {

const std::string kOpen = "[이 갈래에서 앞서 나눈 대화 — 참고만 하고 다시 답하지 마라]";
const std::string kDigest = "[지금까지의 요지]";
const std::string kRecent = "[최근 대화]";
const std::string kClose = "[여기까지가 지난 대화. 아래가 지금 요청이다.]";

Message msg(Author a, std::string text, Delivery d = Delivery::done) {
  Message m;
  m.author = a;
  m.text = std::move(text);
  m.delivery = d;
  return m;
}
Message user(std::string t) { return msg(Author::user, std::move(t)); }
Message agent(std::string t) { return msg(Author::agent, std::move(t)); }

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(BuildPreamble, NothingToTell) {
  EXPECT_EQ(history::build_preamble(std::nullopt, {}), std::nullopt);
  EXPECT_EQ(history::build_preamble(" \n\t", {}), std::nullopt);
  std::vector<Message> only_current{user("지금 질문")};
  EXPECT_EQ(history::build_preamble(std::nullopt, only_current), std::nullopt);
}

TEST(BuildPreamble, DigestOnly) {
  EXPECT_EQ(history::build_preamble("  - 배포함\n- 고침  ", {}),
            kOpen + "\n" + kDigest + "\n- 배포함\n- 고침\n" + kClose + "\n\n");
}

TEST(BuildPreamble, DigestAndMessages) {
  std::vector<Message> ms{user("안녕"), agent("네\n두 줄"), msg(Author::system, "⚠️ 알림"),
                          msg(Author::agent, "쓰는 중", Delivery::streaming), user("질문 하나"),
                          user("지금 질문")};
  EXPECT_EQ(history::build_preamble("요지", ms),
            kOpen + "\n" + kDigest + "\n요지\n" + kRecent + "\n사람: 안녕\n나: 네\n두 줄\n사람: 질문 하나\n" + kClose +
                "\n\n");
}

TEST(BuildPreamble, FailedAnswersCountAndToolLinesAreStripped) {
  std::vector<Message> ms{user("a"), msg(Author::agent, "⏺ Read(x)\n  ⎿ ok\n결과", Delivery::failed), user("b")};
  EXPECT_EQ(history::build_preamble(std::nullopt, ms),
            kOpen + "\n" + kRecent + "\n사람: a\n나: 결과\n" + kClose + "\n\n");
}

TEST(BuildPreamble, CutsAtTheLastClear) {
  std::vector<Message> ms{user("옛 질문"),   agent("옛 답"),  user(" /clear "), agent("지웠어요"),
                          user("새 질문"),   agent("새 답"),  user("  /CLEAR\n"), agent("또 지웠어요"),
                          user("마지막"),    agent("답"),     user("지금")};
  EXPECT_EQ(history::build_preamble(std::nullopt, ms),
            kOpen + "\n" + kRecent + "\n사람: 마지막\n나: 답\n" + kClose + "\n\n");

  // A clear from the system or still streaming is no clear point; a user reply after it is kept.
  std::vector<Message> ignored{user("앞"), msg(Author::system, "/clear"),
                               msg(Author::user, "/clear", Delivery::streaming), agent("뒤"), user("지금")};
  EXPECT_EQ(history::build_preamble(std::nullopt, ignored),
            kOpen + "\n" + kRecent + "\n사람: 앞\n나: 뒤\n" + kClose + "\n\n");
  std::vector<Message> user_after{user("/clear"), user("다음"), agent("답"), user("지금")};
  EXPECT_EQ(history::build_preamble(std::nullopt, user_after),
            kOpen + "\n" + kRecent + "\n사람: 다음\n나: 답\n" + kClose + "\n\n");
}

TEST(BuildPreamble, TwelveCandidatesAreExaminedEvenWhenEmpty) {
  std::vector<Message> ms;
  ms.push_back(user("열세 번째"));
  for (int i = 0; i < 11; ++i) ms.push_back(agent("⏺ Bash(ls)"));  // no line, still examined
  ms.push_back(user("열두 번째"));
  ms.push_back(user("지금"));
  EXPECT_EQ(history::build_preamble(std::nullopt, ms),
            kOpen + "\n" + kRecent + "\n사람: 열두 번째\n" + kClose + "\n\n");
  ms.erase(ms.begin() + 1);  // now the oldest is the twelfth candidate
  EXPECT_EQ(history::build_preamble(std::nullopt, ms),
            kOpen + "\n" + kRecent + "\n사람: 열세 번째\n사람: 열두 번째\n" + kClose + "\n\n");
}

TEST(BuildPreamble, MessagesAreCutAtSixHundredCharacters) {
  std::vector<Message> ms{user(repeat("가", 600)), agent(repeat("나", 601)), user("지금")};
  EXPECT_EQ(history::build_preamble(std::nullopt, ms), kOpen + "\n" + kRecent + "\n사람: " + repeat("가", 600) +
                                                           "\n나: " + repeat("나", 600) + "…\n" + kClose + "\n\n");
}

TEST(BuildPreamble, OldestLinesFallAwayPastSixThousandCharacters) {
  // Each line: "사람: " (4 characters) + 596 = 600, counted as 601. Nine lines take 5409; ten 6010.
  std::vector<Message> ms;
  for (int i = 0; i < 10; ++i) ms.push_back(user(std::to_string(i) + repeat("가", 595)));
  ms.push_back(user("지금"));
  auto p = history::build_preamble(std::nullopt, ms);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->find("사람: 0"), std::string::npos);
  EXPECT_NE(p->find("사람: 1"), std::string::npos);
  EXPECT_NE(p->find("사람: 9"), std::string::npos);

  // Ten lines of 599 characters count exactly 6000 and are all kept; an eleventh would pass it.
  std::vector<Message> exact;
  for (int i = 0; i < 11; ++i) exact.push_back(user(std::string(1, static_cast<char>('a' + i)) + repeat("가", 594)));
  exact.push_back(user("지금"));
  auto q = history::build_preamble(std::nullopt, exact);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->find("사람: a"), std::string::npos);
  EXPECT_NE(q->find("사람: b"), std::string::npos);
}

TEST(RecentText, FoldsAndBoundsTheDigest) {
  EXPECT_EQ(history::recent_text(std::nullopt, "  \n "), "");
  EXPECT_EQ(history::recent_text(std::nullopt, "배포를  마쳤다\n테스트  통과"), "- 배포를 마쳤다 테스트 통과");
  EXPECT_EQ(history::recent_text("\n  - 하나  \n\n- 둘\n", "셋"), "- 하나\n- 둘\n- 셋");

  // Three old lines of 800 characters and the new one: 2407, then 1606, then 805 counted.
  std::string old = std::string(800, 'a') + "\n" + std::string(800, 'b') + "\n" + std::string(800, 'c');
  EXPECT_EQ(history::recent_text(old, "new"), std::string(800, 'c') + "\n- new");
  // 700 each: 2107 counted, then 1406, which fits.
  std::string fits = std::string(700, 'a') + "\n" + std::string(700, 'b') + "\n" + std::string(700, 'c');
  EXPECT_EQ(history::recent_text(fits, "new"), std::string(700, 'b') + "\n" + std::string(700, 'c') + "\n- new");
  // The newest line stays even alone past 1500.
  std::string huge(2000, 'x');
  EXPECT_EQ(history::recent_text("- 옛", huge), "- " + huge);
}

}  // namespace
}  // namespace tavrel::domain
