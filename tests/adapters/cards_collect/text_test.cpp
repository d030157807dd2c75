#include "adapters/cards_collect/text.hpp"

#include <gtest/gtest.h>

namespace tavrel::adapters::cards_collect {
namespace {

json::Value msg(std::string author, std::string text) {
  return json::Value::object({{"author", std::move(author)}, {"text", std::move(text)}});
}

// A message whose "[사용자]\n" block has exactly n characters.
json::Value user_block(std::size_t n) { return msg("user", std::string(n - 6, 'x')); }

TEST(CardTranscript, KeepsTheNewestWholeBlocksThatFit) {
  struct Case {
    const char* name;
    std::vector<std::size_t> blocks;  // oldest first
    std::size_t limit;
    std::vector<std::size_t> kept;  // oldest first
  };
  const Case cases[] = {
      {"the oldest would pass the limit", {30'000, 9'000, 2'000}, 40'000, {9'000, 2'000}},
      {"exactly the limit", {30'000, 8'000, 2'000}, 40'000, {30'000, 8'000, 2'000}},
      {"one over stops the walk", {10, 30'000, 8'001, 2'000}, 40'000, {8'001, 2'000}},
      {"the newest alone is too long", {10, 50}, 40, {}},
  };
  for (const auto& c : cases) {
    std::vector<json::Value> messages;
    for (auto n : c.blocks) messages.push_back(user_block(n));
    std::string want;
    for (auto n : c.kept) {
      if (!want.empty()) want += "\n\n";
      want += "[사용자]\n" + std::string(n - 6, 'x');
    }
    EXPECT_EQ(transcript(messages, c.limit), want) << c.name;
  }
}

TEST(CardTranscript, LabelsAuthorsAndSkipsEmptyTexts) {
  const std::vector<json::Value> messages = {
      msg("user", "⏺ Bash(ls)\n  ⎿ done"), msg("system", "알림"), msg("agent", "답"),
      json::Value::object({{"author", "user"}, {"text", 5}}), msg("user", "질문"),
  };
  EXPECT_EQ(transcript(messages, 40'000), "[Claude]\n알림\n\n[Claude]\n답\n\n[사용자]\n질문");
  EXPECT_EQ(transcript({}, 40'000), "");
}

TEST(CardTranscript, StopsAtTheByteBudgetByWholeBlocks) {
  // Four-byte characters: well under the character limit, but one program argument holds less than 128 KiB.
  auto four = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "\xF0\x9F\x98\x80";
    return s;
  };
  const std::vector<json::Value> fits = {msg("user", "앞"), msg("agent", four(30'000))};
  EXPECT_EQ(transcript(fits, 40'000, 128'000).size(), 15 + 2 + 9 + 120'000);
  const std::vector<json::Value> too_big = {msg("user", "앞"), msg("agent", four(35'000))};
  EXPECT_EQ(transcript(too_big, 40'000, 128'000), "");
  // Separators count: "[사용자]\n앞" is 15 bytes, "[Claude]\n뒤" 12.
  const std::vector<json::Value> two = {msg("user", "앞"), msg("agent", "뒤")};
  EXPECT_EQ(transcript(two, 40'000, 29), "[사용자]\n앞\n\n[Claude]\n뒤");
  EXPECT_EQ(transcript(two, 40'000, 28), "[Claude]\n뒤");
}

TEST(CardText, AnswerTextDropsToolLines) {
  EXPECT_EQ(answer_text("  첫 줄\r\n   ⏺ Read(x)\n⎿ 결과\n…+3 lines\n끝에 ⏺ 가 있다\r\n\n"), "첫 줄\n끝에 ⏺ 가 있다");
  EXPECT_EQ(answer_text("a\r\nb"), "a\nb");
}

TEST(CardText, CleanLabel) {
  const std::pair<const char*, const char*> cases[] = {
      {"- **보고서**:", "보고서"},
      {"[최종 안내문](./a.pdf) (PDF, 2쪽)", "최종 안내문"},
      {"## 제출 서류：pdf", "제출 서류"},
      {"1) 발표 자료 (초안", "발표 자료"},
      {"→ 결과 | 요약 ·", "결과 | 요약"},
      {"> 참고 https://a.b/c 링크", "참고 링크"},
      {"  여러    칸\t공백  ", "여러 칸 공백"},
      {"$ 가격표", "$ 가격표"},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(clean_label(in), want) << in;
}

TEST(CardText, HeaderBlockAndValues) {
  const auto redirect = header_block(
      "HTTP/1.1 302 Found\r\nLocation: /b\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<title>t</title>");
  EXPECT_EQ(redirect.headers, "HTTP/1.1 200 OK\r\nContent-Type: text/html");
  EXPECT_EQ(redirect.body, "<title>t</title>");
  EXPECT_EQ(header_value(redirect.headers, "content-type"), "text/html");
  EXPECT_EQ(header_value(redirect.headers, "location"), std::nullopt);

  const auto flat = header_block("no blank line here");
  EXPECT_EQ(flat.headers, "");
  EXPECT_EQ(flat.body, "no blank line here");
  EXPECT_EQ(header_block("HTTP/1.1 204\r\nA: b\r\n\r\n").body, "");
  EXPECT_EQ(header_value("X-One: 1\r\nx-one: 2\r\nbare line\r\n", "X-ONE"), "1");
}

TEST(CardText, HostsSegmentsAndLinks) {
  EXPECT_EQ(url_host("https://ex.com:8080/a?b"), "ex.com:8080");
  EXPECT_EQ(url_host("ex.com/a"), "ex.com");
  EXPECT_EQ(url_host("host#frag"), "host");
  EXPECT_EQ(last_segment("https://a.b/c/"), "");
  EXPECT_EQ(last_segment("plain"), "plain");
  EXPECT_EQ(links_of("보세요 https://a.b/x. 그리고 (https://a.b/x) <https://c.d/y>, 'http://e.f/z';;\n"
                     "https://a.b/x,."),
            (std::vector<std::string>{"https://a.b/x", "https://c.d/y", "http://e.f/z"}));
}

TEST(CardText, PatternsUseUnicodeClasses) {
  // A no-break space and an ideographic space are white space; Hangul is a word character.
  EXPECT_EQ(replace_all("a\u00A0\u3000b", *patterns().ws_label, " "), "a b");
  EXPECT_TRUE(contains("할까요?\u00A0", *patterns().question));
  EXPECT_EQ(clean_label("…Éclair"), "Éclair");
  EXPECT_EQ(links_of("https://a.b/c\u3000다음"), std::vector<std::string>{"https://a.b/c"});
}

}  // namespace
}  // namespace tavrel::adapters::cards_collect
