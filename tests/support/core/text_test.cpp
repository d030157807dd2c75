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

// Each maximal invalid subpart becomes one U+FFFD: a cut or broken sequence as far as it could still have begun a
// character, otherwise one byte (as browsers and Python decode).
TEST(Text, EachMaximalInvalidSubpartIsOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in, out;
  };
  const Case cases[] = {
      {"whole characters", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xED\x9F\xBF\xF4\x8F\xBF\xBF",
       "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xED\x9F\xBF\xF4\x8F\xBF\xBF"},
      {"two of three bytes at the end", "a\xE2\x82", "a" + r},
      {"one of two bytes at the end", "a\xC3", "a" + r},
      {"three of four bytes at the end", "\xF0\x9F\x98", r},
      {"cut before an ASCII byte", "\xE2\x82z", r + "z"},
      {"cut before another lead", "\xE2\x82\xC3\xA9", r + "\xC3\xA9"},
      {"overlong two-byte", "\xC0\xAF", r + r},
      {"overlong three-byte", "\xE0\x80\xAF", r + r + r},
      {"overlong four-byte", "\xF0\x80\x80\x80", r + r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"lead that begins nothing", "\xF5\x80", r + r},
      {"stray continuation", "a\x80" "b", "a" + r + "b"},
      {"stray continuations", "\x80\xBF", r + r},
      {"the standard's own example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"a real replacement character", r, r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.in), c.out) << c.name;
    EXPECT_EQ(valid_utf8(c.in), c.in == c.out) << c.name;
    EXPECT_EQ(char_count(c.in), char_count(c.out)) << c.name;
  }
  // A cut character counts once and is never split by a cut of the text.
  EXPECT_EQ(take_chars("\xE2\x82xyz", 1), "\xE2\x82");
}

}  // namespace
}  // namespace tavrel::text
