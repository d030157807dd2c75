#include "adapters/store_rules.hpp"

#include <gtest/gtest.h>

namespace tavrel::adapters::rules {
namespace {

using Ids = std::vector<std::string>;

TEST(StoreRulesIdList, WritesCompactJsonAndReadsItBack) {
  EXPECT_EQ(encode_id_list({}), "[]");
  EXPECT_EQ(encode_id_list({"a", "b"}), R"(["a","b"])");
  EXPECT_EQ(encode_id_list({"q\"\\\n\x01", "한글"}), "[\"q\\\"\\\\\\n\\u0001\",\"한글\"]");
  Ids odd = {"q\"\\\n\x01\t", "한글", ""};
  EXPECT_EQ(decode_id_list(encode_id_list(odd)), odd);
}

TEST(StoreRulesIdList, ReadsOnlyArraysOfStrings) {
  struct Case {
    const char* text;
    Ids expected;
  };
  const Case cases[] = {
      {R"([ "a" , "b" ])", {"a", "b"}},
      {"[]", {}},
      {R"(["\u00e9\ud83d\ude00"])", {"é😀"}},
      {R"({"a":1})", {}},
      {R"(["a",1])", {}},
      {R"(["a")", {}},
      {R"(["a"] x)", {}},
      {R"(["\ud83d"])", {}},
      {"", {}},
      {"null", {}},
  };
  for (const auto& k : cases) EXPECT_EQ(decode_id_list(k.text), k.expected) << k.text;
}

TEST(StoreRulesSnippet, CutsAroundTheFirstMatchInCharacters) {
  const std::string a40(40, 'a');
  const std::string b40(40, 'b');
  struct Case {
    std::string text;
    std::string term;
    std::string expected;
  };
  const Case cases[] = {
      {"짧은 글에서 찾기", "찾기", "짧은 글에서 찾기"},
      {"x" + a40 + "HIT" + b40 + "y", "hit", "…" + a40 + "HIT" + b40 + "…"},
      {a40 + "HIT" + b40, "hit", a40 + "HIT" + b40},
      {std::string(100, 'z'), "없음", std::string(80, 'z') + "…"},
      {std::string(100, 'z'), "", std::string(80, 'z') + "…"},
      {"가나", "가나다라", "가나"},
      // The match starts at character 50: the snippet starts 40 characters before it.
      {std::string(50, 'k') + "É가", "é가", "…" + std::string(40, 'k') + "É가"},
  };
  for (const auto& k : cases) EXPECT_EQ(snippet(k.text, k.term), k.expected) << k.text << " / " << k.term;
}

}  // namespace
}  // namespace tavrel::adapters::rules
