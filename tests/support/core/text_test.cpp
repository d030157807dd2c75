#include "support/core/text.hpp"

#include <gtest/gtest.h>

namespace tavrel::text {
namespace {

TEST(Text, CutCountsCharactersNotBytes) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string out;
  };
  const Case cases[] = {
      {"hello", 5, "hello"},
      {"hello", 4, "hell…"},
      {"안녕하세요", 5, "안녕하세요"},
      {"안녕하세요", 2, "안녕…"},
      {"😀😀😀", 1, "😀…"},
      {"", 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cut(c.in, c.n), c.out) << c.in << " " << c.n;
  EXPECT_EQ(char_count("안녕😀a"), 4u);
}

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(trim("\u3000 \t안녕\u00a0\n"), "안녕");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim_start("  a "), "a ");
  EXPECT_EQ(trim_end("  a \u2003"), "  a");
}

TEST(Text, LowerCasingIsFullUnicode) {
  EXPECT_EQ(to_lower("HeLLo"), "hello");
  EXPECT_EQ(to_lower("ÀÉÎ ΣΑΣ"), "àéî σας");  // final sigma
  EXPECT_EQ(to_lower("İ"), "i\u0307");  // full mapping: one character becomes two
  EXPECT_EQ(to_lower("한글 ABC"), "한글 abc");
}

TEST(Text, InvalidUtf8CountsAsReplacement) {
  std::string bad = "a\xffz";
  EXPECT_FALSE(valid_utf8(bad));
  EXPECT_EQ(char_count(bad), 3u);
  EXPECT_EQ(to_valid_utf8(bad), "a\xEF\xBF\xBDz");
  EXPECT_TRUE(valid_utf8("\xEF\xBF\xBD"));
}

}  // namespace
}  // namespace tavrel::text
