#include "domain/surface_json.hpp"

#include <gtest/gtest.h>

namespace tavrel::domain {
namespace {

std::string act_text(BrowserAct a) { return json::to_json_text(SurfaceQuery{surface_query::BrowserAct{std::move(a)}}); }

TEST(SurfaceJson, ActionsLeaveTargetKeysOutButWriteOtherEmptiesAsNull) {
  const std::string head = R"({"kind":"browser_act","act":)";
  EXPECT_EQ(act_text(browser_act::Click{}), head + R"({"op":"click"}})");
  EXPECT_EQ(act_text(browser_act::Click{Target{{}, {}, 10, -20}}), head + R"({"op":"click","x":10,"y":-20}})");
  EXPECT_EQ(act_text(browser_act::Hover{Target{{}, "로그인", {}, {}}}), head + R"({"op":"hover","text":"로그인"}})");
  EXPECT_EQ(act_text(browser_act::Scroll{Target{}, -120, std::nullopt}),
            head + R"({"op":"scroll","dy":-120,"to":null}})");
  EXPECT_EQ(act_text(browser_act::Wait{}), head + R"({"op":"wait","selector":null,"text":null,"gone":false,"ms":null}})");
  EXPECT_EQ(act_text(browser_act::Query{"a", std::nullopt}), head + R"({"op":"query","selector":"a","limit":null}})");
  EXPECT_EQ(act_text(browser_act::Elements{5}), head + R"({"op":"elements","limit":5}})");
  EXPECT_EQ(act_text(browser_act::Tabs{}), head + R"({"op":"tabs"}})");
  EXPECT_EQ(act_text(browser_act::TabNew{}), head + R"({"op":"tab_new","url":null}})");
  EXPECT_EQ(act_text(browser_act::TabSwitch{2}), head + R"({"op":"tab_switch","index":2}})");
  EXPECT_EQ(act_text(browser_act::TabClose{}), head + R"({"op":"tab_close","index":null}})");
  EXPECT_EQ(act_text(browser_act::Select{"#s", "v"}), head + R"({"op":"select","selector":"#s","value":"v"}})");
  EXPECT_EQ(act_text(browser_act::Key{"Enter"}), head + R"({"op":"key","key":"Enter"}})");
  EXPECT_EQ(act_text(browser_act::Eval{"1+1"}), head + R"({"op":"eval","js":"1+1"}})");
}

TEST(SurfaceJson, ACommandReadInAnyOrderIsWrittenTagFirst) {
  auto s = json::from_json_text<Surface>(R"({"action":"back","extra":[1],"kind":"browser"})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(json::to_json_text(*s), R"({"kind":"browser","action":"back"})");
  auto open = json::from_json_text<Surface>(R"({"kind":"browser","action":"open"})");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().text(), "missing field `url`");
}

}  // namespace
}  // namespace tavrel::domain
