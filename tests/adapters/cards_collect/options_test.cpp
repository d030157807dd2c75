#include "adapters/cards_collect/options.hpp"

#include <gtest/gtest.h>

namespace tavrel::adapters::cards_collect {
namespace {

json::Value parse(std::string_view text) { return *json::parse(text); }

json::Value labels_of(const json::Value& reply) {
  json::Array out;
  for (const auto& o : reply.get("options").as_array()) out.push_back(o.get("label"));
  return json::Value(std::move(out));
}

TEST(OptionCheck, KeepsUsableOptionsOrRefuses) {
  struct Case {
    const char* name;
    const char* reply;
    const char* labels;  // null: refused
  };
  const Case cases[] = {
      {"only close and keep", R"({"options":[{"label":"a","kind":"close"},{"label":"b","kind":"keep"}]})", nullptr},
      {"first four of six, a bad one between",
       R"({"options":[{"label":1,"kind":"execute"},{"label":"x","kind":"Execute"},{"label":2,"kind":"review"},
          {"label":3,"kind":"ship"},{"label":4,"kind":"reply"},{"label":5,"kind":"share"},
          {"label":6,"kind":"research"}]})",
       "[1,2,3,4]"},
      {"labels that count as filled",
       R"({"options":[{"label":0,"kind":"improve"},{"label":true,"kind":"improve"},{"label":[],"kind":"improve"}]})",
       "[0,true,[]]"},
      {"labels that do not",
       R"({"options":[{"label":"","kind":"improve"},{"label":false,"kind":"improve"},{"label":null,"kind":"improve"},
          {"kind":"improve"},"text",{"label":"k","kind":5}]})",
       nullptr},
      {"no options member", R"({"situation":"s","ask":"a","priority":90})", nullptr},
      {"options not a list", R"({"options":{"label":"a","kind":"execute"}})", nullptr},
      {"not an object", R"([{"label":"a","kind":"execute"}])", nullptr},
      {"one is enough", R"({"options":[{"label":"a","kind":"research"}]})", R"(["a"])"},
  };
  for (const auto& c : cases) {
    const json::Value kept = keep_valid_options(parse(c.reply));
    if (!c.labels) {
      EXPECT_TRUE(kept.is_null()) << c.name;
    } else {
      ASSERT_TRUE(kept.is_object()) << c.name;
      EXPECT_EQ(labels_of(kept), parse(c.labels)) << c.name;
    }
  }
}

TEST(OptionCheck, OtherMembersAndKeptEntriesStayAsTheyWere) {
  const json::Value kept = keep_valid_options(
      parse(R"({"ask":"q","extra":[1],"options":[{"label":"a","kind":"ship","confidence":"high","odd":1}]})"));
  EXPECT_EQ(kept, parse(R"({"ask":"q","extra":[1],"options":[{"label":"a","kind":"ship","confidence":"high","odd":1}]})"));
}

TEST(QuestionOption, KindLabelAndAction) {
  const json::Value merge = question_option("이대로 머지할까요?");
  EXPECT_EQ(merge, json::Value::object({{"label", "이대로 머지할까요?"},
                                        {"kind", "ship"},
                                        {"external", true},
                                        {"action", "/답이 물은 결정을 '예'로 진행해라: 이대로 머지할까요?"},
                                        {"why", "갈래의 답이 직접 물은 결정"}}));
  EXPECT_EQ(question_option("재머지가능?").get("kind"), json::Value("ship"));
  const json::Value plain = question_option("다시 돌려 볼까요?");
  EXPECT_EQ(plain.get("kind"), json::Value("execute"));
  EXPECT_EQ(plain.get("external"), json::Value(false));

  const std::string long_q = std::string(60, 'a') + "\n\n  " + std::string(58, 'b');
  const json::Value cut = question_option(long_q);
  EXPECT_EQ(cut.get("label"), json::Value(std::string(60, 'a') + " " + std::string(9, 'b')));
  EXPECT_EQ(cut.get("action").as_string(), "/답이 물은 결정을 '예'로 진행해라: " + long_q);
  EXPECT_EQ(question_option(" 앞뒤\t").get("label"), json::Value(" 앞뒤 "));
}

}  // namespace
}  // namespace tavrel::adapters::cards_collect
