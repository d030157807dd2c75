#include "support/core/json/json.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tavrel::json {
namespace {

struct SyntaxCase {
  std::string input;
  std::string error;  // the full text, position included
};

// Each fault of the text reader with the exact text and the position it reports: the last byte
// consumed, or the byte that could not be taken.
TEST(JsonSyntax, ErrorsCarryTheirTextAndPosition) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"ab\\", "EOF while parsing a string at line 1 column 4"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"[1,x]", "expected value at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{\n  \"a\": x\n}", "expected value at line 2 column 8"},
      {"[\n1,\n\n  ]", "trailing comma at line 4 column 3"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.input);
    ASSERT_FALSE(v) << "accepted: " << c.input;
    EXPECT_EQ(v.error().text(), c.error) << "input: " << c.input;
    EXPECT_TRUE(v.error().is_syntax()) << c.input;
  }
}

TEST(JsonSyntax, AcceptsWhatJsonAllows) {
  const char* ok[] = {
      "null", " true ", "false", "0", "-0", "1e5", "1E+5", "-1.5e-3", "\"\\u00e9\\ud83d\\ude00\\/\"",
      "[]", "{}", "[[],{}]", "\t\r\n 1 \t\r\n", "1e-400", "\"\\u0000\"",
  };
  for (const char* t : ok) EXPECT_TRUE(parse(t)) << t;
  auto v = parse("\"\\ud83d\\ude00\"");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_string(), "\xF0\x9F\x98\x80");
  auto tiny = parse("-1e-400");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(*tiny->as_f64(), 0.0);
}

TEST(JsonSyntax, NestingDeeperThan128LevelsIsRefused) {
  const std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse(ok));
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  auto v = parse(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "recursion limit exceeded at line 1 column 129");
  // Objects count the same way.
  std::string objects;
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  objects += "1";
  objects += std::string(129, '}');
  EXPECT_EQ(parse(objects).error().message, "recursion limit exceeded");
  // A very deep text fails cleanly instead of exhausting the stack.
  EXPECT_FALSE(parse(std::string(100000, '[')));
}

// A look at a few top-level members: each one's text as written (the last of a name), views into the text itself;
// nested members and other keys only read through. The text is checked as parse checks it, so a frame that fails
// one fails the other with the same error, and a value that is no object is named.
TEST(JsonMemberTexts, GivesTheLastTopLevelMembersAsWritten) {
  struct Case {
    std::string text;
    std::vector<std::string_view> found;  // "m", "id"
  };
  const std::vector<Case> cases = {
      {R"({"m":"result","id":7})", {R"("result")", "7"}},
      {R"( { "id" : [1, {"m":2}] , "m" : "a b" } )", {R"("a b")", R"([1, {"m":2}])"}},
      {R"({"m":"x","deep":{"m":"y","id":3},"m":"z"})", {R"("z")", ""}},
      {R"({"\u006d":"res\u0075lt","id":-0.5e3})", {R"("res\u0075lt")", "-0.5e3"}},
      {R"({})", {"", ""}},
      {R"({"other":null})", {"", ""}},
  };
  for (const auto& c : cases) {
    auto got = member_texts(c.text, {"m", "id"});
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.found) << c.text;
    for (std::string_view v : *got) {
      if (!v.empty()) {
        EXPECT_TRUE(v.data() >= c.text.data() && v.data() + v.size() <= c.text.data() + c.text.size());
      }
    }
  }
  for (const std::string& bad : std::vector<std::string>{R"({"m":"a","x":[1,]})", R"({"m":"a","x":"\q"})", R"({"m":"a","x":01})",
                                "{\"m\":\"a\",\"x\":\"\xff\"}", R"({"m":"a"} x)", R"({"m":"a",})", R"({"m":"a")",
                                std::string(129, '{'), R"({"m":"a","x":tru})"}) {
    auto got = member_texts(bad, {"m"});
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text(), parse(bad).error().text()) << bad;
  }
  struct Other {
    std::string text;
    std::string message;
  };
  for (const Other& o : std::vector<Other>{{"[1]", "invalid type: sequence, expected map"},
                                           {R"("m")", R"(invalid type: string "m", expected map)"},
                                           {"7", "invalid type: integer `7`, expected map"},
                                           {"  ", "EOF while parsing a value"}}) {
    auto got = member_texts(o.text, {"m"});
    ASSERT_FALSE(got) << o.text;
    EXPECT_EQ(got.error().message, o.message) << o.text;
  }
}

}  // namespace
}  // namespace tavrel::json
