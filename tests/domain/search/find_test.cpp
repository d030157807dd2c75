#include "domain/search/find.hpp"

#include <gtest/gtest.h>

namespace tavrel::domain {
namespace {

// A text of n distinct-looking characters: digits cycling, so positions are easy to read back.
std::string digits(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('0' + i % 10);
  return s;
}

std::string hangul(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "가";
  return s;
}

TEST(Snippet, WindowAroundTheFirstHit) {
  std::string text = digits(100) + "XYZ" + digits(97);  // 200 characters, hit at 100
  auto want = "…" + text.substr(60, 83) + "…";
  EXPECT_EQ(find::snippet(text, "xyz"), want);
}

TEST(Snippet, LeadingEllipsisOnlyPastForty) {
  std::string at40 = digits(40) + "Q" + digits(100);
  EXPECT_EQ(find::snippet(at40, "q"), at40.substr(0, 81) + "…");
  std::string at41 = digits(41) + "Q" + digits(100);
  EXPECT_EQ(find::snippet(at41, "q"), "…" + at41.substr(1, 81) + "…");
}

TEST(Snippet, ShortTextsAndMisses) {
  EXPECT_EQ(find::snippet("hello world, twenty!", "hello"), "hello world, twenty!");
  EXPECT_EQ(find::snippet("say HELLO there", "Hello"), "say HELLO there");
  EXPECT_EQ(find::snippet(digits(100), ""), digits(80) + "…");
  EXPECT_EQ(find::snippet(digits(50), "zz"), digits(50));
  EXPECT_EQ(find::snippet(digits(100), digits(101)), digits(80) + "…");
  EXPECT_EQ(find::snippet("", "a"), "");
}

TEST(Snippet, CountsCharactersNotBytes) {
  std::string text = hangul(50) + "검색" + hangul(50);
  EXPECT_EQ(find::snippet(text, "검색"), "…" + hangul(40) + "검색" + hangul(40) + "…");
  EXPECT_EQ(find::snippet(hangul(100), "없음"), hangul(80) + "…");
}

TEST(Snippet, FoldsNonAsciiLetters) {
  EXPECT_EQ(find::snippet("ÉCOLE ΣΟΦΙΑ", "σοφια"), "ÉCOLE ΣΟΦΙΑ");
  // İ lower-cases to two characters; the first one ("i") stands for it, so positions stay put.
  EXPECT_EQ(find::snippet("İstanbul", "istan"), "İstanbul");
}

}  // namespace
}  // namespace tavrel::domain
