#include "support/core/json/json.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tavrel::json {
namespace {

TEST(JsonValue, ObjectsKeepKeysSortedWhateverTheInsertionOrder) {
  Value v;
  v["zeta"] = 1;
  v["alpha"] = "a";
  v["Mid"] = true;
  v["mid"] = nullptr;
  EXPECT_EQ(write(v), R"({"Mid":true,"alpha":"a","mid":null,"zeta":1})");
  ASSERT_NE(v.find("alpha"), nullptr);
  EXPECT_EQ(v.find("alpha")->as_string(), "a");
  EXPECT_EQ(v.find("missing"), nullptr);
  EXPECT_TRUE(v.get("missing").is_null());
  EXPECT_TRUE(v.get("Mid").as_bool());
  EXPECT_EQ(Value(3).find("x"), nullptr);
}

TEST(JsonValue, TextMemberIsTheStringOrEmpty) {
  const Value object = Value::object({{"name", "kim"}, {"blank", ""}, {"count", 3}, {"flag", true},
                                      {"nested", Value::object({{"name", "inner"}})}, {"list", Value::array({"x"})}});
  struct Case {
    const char* what;
    Value value;
    const char* key;
    std::string want;
  };
  const Case cases[] = {
      {"a string member", object, "name", "kim"},
      {"an empty string member", object, "blank", ""},
      {"a missing member", object, "absent", ""},
      {"a number member", object, "count", ""},
      {"a boolean member", object, "flag", ""},
      {"an object member", object, "nested", ""},
      {"an array member", object, "list", ""},
      {"a string is no object", Value("name"), "name", ""},
      {"an array is no object", Value::array({Value::object({{"name", "kim"}})}), "name", ""},
      {"null", Value(), "name", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.text_member(c.key), c.want) << c.what;
}

TEST(JsonValue, NumbersKeepTheirKind) {
  auto v = parse(R"([0, -1, 18446744073709551615, 1.5, -0, 3.0, 18446744073709551616])");
  ASSERT_TRUE(v) << v.error().text();
  const auto& a = v->as_array();
  EXPECT_EQ(a[0].kind(), Value::Kind::u64);
  EXPECT_EQ(a[1].kind(), Value::Kind::i64);
  EXPECT_EQ(*a[1].as_i64(), -1);
  EXPECT_EQ(*a[2].as_u64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(a[2].as_i64());
  EXPECT_EQ(a[3].kind(), Value::Kind::f64);
  EXPECT_EQ(a[4].kind(), Value::Kind::f64);  // -0 is a float
  EXPECT_TRUE(std::signbit(*a[4].as_f64()));
  EXPECT_EQ(a[5].kind(), Value::Kind::f64);
  EXPECT_EQ(a[6].kind(), Value::Kind::f64);  // beyond u64
  EXPECT_EQ(write(*v), "[0,-1,18446744073709551615,1.5,-0.0,3.0,1.8446744073709552e19]");
  // A non-negative signed number is stored as unsigned, so both spellings compare equal.
  EXPECT_EQ(Value(5), Value(5u));
  EXPECT_NE(Value(5), Value(5.0));
}

TEST(JsonValue, ParseAndWriteRoundTrip) {
  const char* text = R"({"a":[1,{"b":null,"c":"\u00e9\n\"x\""}],"k":"한국어","t":true})";
  auto v = parse(text);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(write(*v), R"({"a":[1,{"b":null,"c":"é\n\"x\""}],"k":"한국어","t":true})");
  auto again = parse(write(*v));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *v);
}

TEST(JsonValue, LastDuplicateKeyWinsInAValue) {
  auto v = parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write(*v), R"({"a":2})");
}

TEST(JsonValue, PrettyLayout) {
  auto v = parse(R"({"b":[1,2],"a":{},"c":[],"d":{"x":[{}]}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write_pretty(*v),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"c\": [],\n"
            "  \"d\": {\n"
            "    \"x\": [\n"
            "      {}\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(write_pretty(Value(Object{})), "{}");
  EXPECT_EQ(write_pretty(Value(3)), "3");
}

TEST(JsonWrite, StringEscapes) {
  std::string s;
  append_quoted(s, "q\" b\\ \b\f\n\r\t \x01\x1f\x7f / 한");
  EXPECT_EQ(s, "\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f / 한\"");
}

// Strings are scanned many bytes at a time: every position of a special byte must still be seen.
TEST(JsonWrite, EscapesFoundAtEveryPositionOfALongString) {
  const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\x01'), "\x1f", "\x7f", "é", "한"};
  for (const auto& sp : specials) {
    for (std::size_t i = 0; i < 40; ++i) {
      std::string s(40, 'a');
      s.replace(i, 1, sp);
      const std::string written = write(Value(s));
      auto back = parse(written);
      ASSERT_TRUE(back) << written << ": " << back.error().text();
      EXPECT_EQ(back->as_string(), s) << written;
      const bool escaped = written.size() != s.size() + 2;
      EXPECT_EQ(escaped, static_cast<unsigned char>(sp[0]) < 0x20 || sp == "\"" || sp == "\\") << written;
    }
  }
}

TEST(JsonSyntaxPositions, ControlCharacterFoundAtEveryPositionOfALongString) {
  for (std::size_t i = 0; i < 40; ++i) {
    std::string text = "\"" + std::string(40, 'a') + "\"";
    text[i + 1] = '\t';
    auto v = parse(text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                                    std::to_string(i + 2));
  }
}

TEST(JsonWrite, FloatsInShortestFormWithPointZero) {
  struct Case {
    double d;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e20, "1e20"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {9.9e-6, "9.9e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.d), c.text) << c.text;
  EXPECT_EQ(format_double(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(format_double(-std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(format_float(0.1f), "0.1");
  EXPECT_EQ(format_float(16777216.0f), "16777216.0");
  EXPECT_EQ(format_float(std::numeric_limits<float>::quiet_NaN()), "null");
  // The value form widens a 32-bit float.
  EXPECT_EQ(write(Value(0.1f)), "0.10000000149011612");
}

TEST(JsonWrite, IntegersArePlain) {
  EXPECT_EQ(write(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(write(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(write(Value(0)), "0");
}

}  // namespace
}  // namespace tavrel::json
