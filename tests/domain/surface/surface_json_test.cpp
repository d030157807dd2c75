#include "domain/surface/surface_json.hpp"

#include <gtest/gtest.h>

namespace tavrel::domain {
namespace {

std::string act_text(BrowserAct a) { return json::to_json_text(SurfaceQuery{surface_query::BrowserAct{std::move(a)}}); }

// The error of reading `text` as T, with its position when it has one.
template <class T>
std::string error_of(std::string_view text) {
  auto r = json::from_json_text<T>(text);
  if (r) return "(read)";
  return r.error().text();
}

// Reads a question whose act is `act` (JSON text), then writes it again.
std::string act_round_trip(std::string_view act) {
  auto q = json::from_json_text<SurfaceQuery>(R"({"kind":"browser_act","act":)" + std::string(act) + "}");
  if (!q) return "error: " + q.error().text();
  return json::to_json_text(std::get<surface_query::BrowserAct>(*q).act);
}

std::string act_error(std::string_view act) {
  return error_of<SurfaceQuery>(R"({"kind":"browser_act","act":)" + std::string(act) + "}");
}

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
  EXPECT_EQ(act_text(browser_act::Type{Target{"#q", {}, {}, {}}, "hi", true, false}),
            head + R"({"op":"type","selector":"#q","value":"hi","append":true,"submit":false}})");
}

TEST(SurfaceJson, ACommandReadInAnyOrderIsWrittenTagFirst) {
  auto s = json::from_json_text<Surface>(R"({"action":"back","extra":[1],"kind":"browser"})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(json::to_json_text(*s), R"({"kind":"browser","action":"back"})");
  auto open = json::from_json_text<Surface>(R"({"url":"https://a.kr/x?y=1" ,"kind":"browser","action":"open"})");
  ASSERT_TRUE(open) << open.error().text();
  EXPECT_EQ(json::to_json_text(*open), R"({"kind":"browser","action":"open","url":"https://a.kr/x?y=1"})");
}

TEST(SurfaceJson, CommandRefusals) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      // Errors of the entries held aside carry neither position nor path.
      {R"({"kind":"browser","action":"open"})", "missing field `url`"},
      {R"({"kind":"browser","action":"open","url":null})", "invalid type: null, expected a string"},
      {R"({"kind":"browser","command":{"action":"back"}})", "missing field `action`"},
      {R"({"kind":"browser","action":"Back"})",
       "unknown variant `Back`, expected one of `open`, `back`, `forward`, `reload`, `close`"},
      {R"({"kind":"browser","action":5})", "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {R"({"kind":"browser","action":true})", "invalid type: boolean `true`, expected variant identifier"},
      // Errors of the body's own object keep theirs.
      {R"({"action":"back"})", "missing field `kind` at line 1 column 17"},
      {R"({"kind":"browser_act","action":"back"})",
       "unknown variant `browser_act`, expected `browser` at line 1 column 21"},
      {R"({"kind":"browser","kind":"browser","action":"back"})", "duplicate field `kind` at line 1 column 24"},
      {R"("open")", R"(invalid type: string "open", expected internally tagged enum Surface at line 1 column 6)"},
      {R"({"kind":0,"action":"back"})", "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Surface>(c.body), c.error) << c.body;
}

TEST(SurfaceJson, NestedTagsTakeTheVariantNumber) {
  auto s = json::from_json_text<Surface>(R"({"kind":"browser","action":4})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(json::to_json_text(*s), R"({"kind":"browser","action":"close"})");
  EXPECT_EQ(act_round_trip(R"({"op":3,"key":"Enter"})"), R"({"op":"key","key":"Enter"})");
  EXPECT_EQ(act_error(R"({"op":14})"), "invalid value: integer `14`, expected variant index 0 <= i < 14");
  // The body's own tag must be a text.
  EXPECT_EQ(error_of<SurfaceQuery>(R"({"kind":1,"act":{"op":"tabs"}})"),
            "invalid type: integer `1`, expected variant identifier at line 1 column 9");
  EXPECT_EQ(error_of<SurfaceQuery>(R"({"kind":"Browser","ask":"shot"})"),
            "unknown variant `Browser`, expected `browser` or `browser_act` at line 1 column 17");
}

TEST(SurfaceJson, AskTakesTheWordItsNumberOrASingleKeyMap) {
  for (const char* ask : {R"("shot")", "2", R"({"shot":null})", R"({"shot":{}})"}) {
    auto q = json::from_json_text<SurfaceQuery>(R"({"ask":)" + std::string(ask) + R"(,"kind":"browser"})");
    ASSERT_TRUE(q) << ask << ": " << q.error().text();
    EXPECT_EQ(json::to_json_text(*q), R"({"kind":"browser","ask":"shot"})") << ask;
  }
  struct Case {
    const char* ask;
    const char* error;
  };
  const Case refused[] = {
      {R"({"shot":null,"text":null})", "invalid value: map, expected map with a single key"},
      {"{}", "invalid value: map, expected map with a single key"},
      {"true", "invalid type: boolean `true`, expected string or map"},
      {"3", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"("Shot")", "unknown variant `Shot`, expected one of `status`, `text`, `shot`"},
      {"null", "invalid type: null, expected string or map"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(error_of<SurfaceQuery>(R"({"kind":"browser","ask":)" + std::string(c.ask) + "}"), c.error) << c.ask;
  }
  EXPECT_EQ(error_of<SurfaceQuery>(R"({"kind":"browser"})"), "missing field `ask`");
}

TEST(SurfaceJson, ActionDefaultsAndNulls) {
  // append and submit default to false but refuse null; so does gone.
  EXPECT_EQ(act_round_trip(R"({"op":"type","value":"v"})"),
            R"({"op":"type","value":"v","append":false,"submit":false})");
  EXPECT_EQ(act_error(R"({"op":"type","value":"v","append":null})"), "invalid type: null, expected a boolean");
  EXPECT_EQ(act_error(R"({"op":"type","selector":"#q"})"), "missing field `value`");
  EXPECT_EQ(act_round_trip(R"({"op":"wait"})"), R"({"op":"wait","selector":null,"text":null,"gone":false,"ms":null})");
  EXPECT_EQ(act_error(R"({"op":"wait","gone":null})"), "invalid type: null, expected a boolean");
  EXPECT_EQ(act_round_trip(R"({"op":"wait","ms":null,"text":"done","gone":true})"),
            R"({"op":"wait","selector":null,"text":"done","gone":true,"ms":null})");
  // Target keys: absent and null are alike, and an empty target is written as nothing.
  EXPECT_EQ(act_round_trip(R"({"op":"click"})"), R"({"op":"click"})");
  EXPECT_EQ(act_round_trip(R"({"y":5,"op":"click","x":-3,"selector":null})"), R"({"op":"click","x":-3,"y":5})");
  EXPECT_EQ(act_round_trip(R"({"op":"scroll","dy":-120})"), R"({"op":"scroll","dy":-120,"to":null})");
  EXPECT_EQ(act_round_trip(R"({"op":"scroll","to":"bottom","text":"더 보기"})"),
            R"({"op":"scroll","text":"더 보기","dy":null,"to":"bottom"})");
  // Keys a variant does not know are skipped, whatever their value.
  EXPECT_EQ(act_round_trip(R"({"op":"tabs","index":[{"a":1}],"url":"x"})"), R"({"op":"tabs"})");
  EXPECT_EQ(act_round_trip(R"({"op":"tab_close","index":1,"x":"?"})"), R"({"op":"tab_close","index":1})");
  EXPECT_EQ(act_error(R"({"op":"tab_switch"})"), "missing field `index`");
  EXPECT_EQ(act_error(R"({"op":"click","x":1,"x":2})"), "duplicate field `x`");
  EXPECT_EQ(act_error(R"({"op":"key","key":"a","key":"b"})"), "duplicate field `key`");
}

TEST(SurfaceJson, ActionNumbersKeepTheirWidth) {
  struct Case {
    const char* act;
    const char* error;
  };
  const Case cases[] = {
      {R"({"op":"click","x":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"op":"click","y":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"op":"click","x":10.5})", "invalid type: floating point `10.5`, expected i32"},
      {R"({"op":"elements","limit":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"op":"wait","ms":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"op":"tab_switch","index":"1"})", R"(invalid type: string "1", expected u32)"},
  };
  for (const auto& c : cases) EXPECT_EQ(act_error(c.act), c.error) << c.act;
  EXPECT_EQ(act_round_trip(R"({"op":"click","x":-2147483648,"y":2147483647})"),
            R"({"op":"click","x":-2147483648,"y":2147483647})");
  EXPECT_EQ(act_round_trip(R"({"op":"wait","ms":4294967295})"),
            R"({"op":"wait","selector":null,"text":null,"gone":false,"ms":4294967295})");
}

TEST(SurfaceJson, ArrayForms) {
  // A whole command as an array: the surface tag, then the command's own array.
  auto open = json::from_json_text<Surface>(R"(["browser","open","https://a.kr"])");
  ASSERT_TRUE(open) << open.error().text();
  EXPECT_EQ(json::to_json_text(*open), R"({"kind":"browser","action":"open","url":"https://a.kr"})");
  auto back = json::from_json_text<Surface>(R"(["browser","back"])");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(json::to_json_text(*back), R"({"kind":"browser","action":"back"})");
  auto ask = json::from_json_text<SurfaceQuery>(R"(["browser","text"])");
  ASSERT_TRUE(ask) << ask.error().text();
  EXPECT_EQ(json::to_json_text(*ask), R"({"kind":"browser","ask":"text"})");
  auto act = json::from_json_text<SurfaceQuery>(R"(["browser_act",["key","Escape"]])");
  ASSERT_TRUE(act) << act.error().text();
  EXPECT_EQ(json::to_json_text(*act), R"({"kind":"browser_act","act":{"op":"key","key":"Escape"}})");

  EXPECT_EQ(act_round_trip(R"(["key","Enter"])"), R"({"op":"key","key":"Enter"})");
  EXPECT_EQ(act_round_trip(R"(["wait",null,"끝",true,500])"),
            R"({"op":"wait","selector":null,"text":"끝","gone":true,"ms":500})");
  EXPECT_EQ(act_round_trip(R"(["tab_close",null])"), R"({"op":"tab_close","index":null})");
  EXPECT_EQ(act_round_trip(R"([12,3])"), R"({"op":"tab_switch","index":3})");

  struct Case {
    const char* act;
    const char* error;
  };
  const Case refused[] = {
      // Every field needs its element, optional ones included.
      {R"(["wait",null,null,false])", "invalid length 3, expected struct variant BrowserAct::Wait with 4 elements"},
      {R"(["select","#s"])", "invalid length 1, expected struct variant BrowserAct::Select with 2 elements"},
      {R"(["tab_new"])", "invalid length 0, expected struct variant BrowserAct::TabNew with 1 element"},
      {R"(["key","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["query","a",1,2])", "invalid length 3, expected 2 elements in sequence"},
      // The actions with a flattened target have no array form.
      {R"(["click"])", "invalid type: sequence, expected struct variant BrowserAct::Click"},
      {R"(["type",null,null,1,2,"v"])", "invalid type: sequence, expected struct variant BrowserAct::Type"},
      {R"([])", "missing field `op`"},
      {"7", "invalid type: integer `7`, expected internally tagged enum BrowserAct"},
  };
  for (const auto& c : refused) EXPECT_EQ(act_error(c.act), c.error) << c.act;
  EXPECT_EQ(error_of<Surface>(R"(["browser","open"])"),
            "invalid length 0, expected struct variant BrowserCommand::Open with 1 element");
  EXPECT_EQ(error_of<SurfaceQuery>(R"(["browser"])"),
            "invalid length 0, expected struct variant SurfaceQuery::Browser with 1 element");
  EXPECT_EQ(error_of<SurfaceQuery>(R"(["browser_act"])"),
            "invalid length 0, expected struct variant SurfaceQuery::BrowserAct with 1 element");
}

TEST(SurfaceJson, VariantContentOfTheWrongType) {
  EXPECT_EQ(error_of<SurfaceQuery>(R"({"kind":"browser_act","act":"click"})"),
            R"(invalid type: string "click", expected internally tagged enum BrowserAct)");
  EXPECT_EQ(error_of<SurfaceQuery>(R"({"kind":"browser_act","act":{"op":"click","x":"1"}})"),
            R"(invalid type: string "1", expected i32)");
  EXPECT_EQ(error_of<SurfaceQuery>(R"({"kind":"browser_act","act":{"op":"eval"}})"), "missing field `js`");
}

TEST(SurfaceJson, ReadFromAParsedValue) {
  auto v = json::parse(R"({"kind":"browser_act","act":{"op":"select","selector":"#s","value":"2"}})");
  ASSERT_TRUE(v);
  auto q = json::from_value<SurfaceQuery>(*v);
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_EQ(std::get<surface_query::BrowserAct>(*q).act, BrowserAct(browser_act::Select{"#s", "2"}));
  // The value form sorts keys at every level; the tag is only first in the text forms.
  EXPECT_EQ(json::write(json::to_value(*q)),
            R"({"act":{"op":"select","selector":"#s","value":"2"},"kind":"browser_act"})");
}

TEST(SurfaceJson, AReplyIsAnyJsonValueHandedOnUnchanged) {
  auto null_reply = json::from_json_text<SurfaceReply>(" null ");
  ASSERT_TRUE(null_reply) << null_reply.error().text();
  EXPECT_TRUE(null_reply->is_null());
  EXPECT_EQ(json::to_json_text(*null_reply), "null");

  // Written again as a value: content kept, keys sorted, no white space.
  auto obj = json::from_json_text<SurfaceReply>(R"({ "title": "홈", "ok": true, "links": [1, 2.5, "a"] })");
  ASSERT_TRUE(obj) << obj.error().text();
  EXPECT_EQ(json::to_json_text(*obj), R"({"links":[1,2.5,"a"],"ok":true,"title":"홈"})");

  for (const char* text : {R"("shot")", "12", "[]", "false"}) {
    auto r = json::from_json_text<SurfaceReply>(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(json::to_json_text(*r), text);
  }
  auto two = json::from_json_text<SurfaceReply>("{} {}");
  ASSERT_FALSE(two);
  EXPECT_TRUE(two.error().is_syntax());
  EXPECT_EQ(two.error().text(), "trailing characters at line 1 column 4");
  auto broken = json::from_json_text<SurfaceReply>(R"({"a":)");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is_syntax());
}

}  // namespace
}  // namespace tavrel::domain
