#include "support/core/json/record.hpp"
#include "support/core/json/value_text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

// Tagged unions and flattened records shaped like the browser-surface and fleet-call messages.
namespace shapes {

struct Target {
  std::optional<std::string> selector;
  std::optional<std::string> text;
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
};

namespace act {
struct Click {
  Target target;
};
struct Type {
  Target target;
  std::string value;
  bool append = false;
  bool submit = false;
};
struct Key {
  std::string key;
};
struct Wait {
  std::optional<std::string> selector;
  std::optional<std::string> text;
  bool gone = false;
  std::optional<std::uint32_t> ms;
};
struct Tabs {};
}  // namespace act
using Act = std::variant<act::Click, act::Type, act::Key, act::Wait, act::Tabs>;

struct Open {
  std::string url;
};
struct Back {};
using Command = std::variant<Open, Back>;
using Surface = std::variant<Command>;

enum class Ask { status, text, shot };
struct AskQuery {
  Ask ask = Ask::status;
};
struct ActQuery {
  Act act;
};
using Query = std::variant<AskQuery, ActQuery>;

struct Want {
  std::optional<std::string> node;
  std::optional<std::string> os;
};
struct Call {
  std::string verb;
  tavrel::json::Value args;
  std::uint64_t wait_s = 30;
  bool all = false;
  Want want;
};

// An event stream entry: the tag first, then the variant's fields.
struct Opened {
  std::string thread_id;
  std::optional<std::int64_t> turn;
};
struct Beat {
  std::int64_t at_ms = 0;
};
using Event = std::variant<Opened, Beat>;

}  // namespace shapes

namespace json = tavrel::json;
using namespace shapes;

template <>
struct tavrel::json::Describe<Target> {
  static constexpr std::string_view name = "Target";
  static constexpr auto fields = std::tuple{
      json::field("selector", &Target::selector, json::omit_empty),
      json::field("text", &Target::text, json::omit_empty),
      json::field("x", &Target::x, json::omit_empty),
      json::field("y", &Target::y, json::omit_empty),
  };
};
template <>
struct tavrel::json::Describe<act::Click> {
  static constexpr std::string_view name = "Click";
  static constexpr auto fields = std::tuple{json::field("target", &act::Click::target, json::flatten)};
};
template <>
struct tavrel::json::Describe<act::Type> {
  static constexpr std::string_view name = "Type";
  static constexpr auto fields = std::tuple{
      json::field("target", &act::Type::target, json::flatten),
      json::field("value", &act::Type::value),
      json::field("append", &act::Type::append, json::with_default),
      json::field("submit", &act::Type::submit, json::with_default),
  };
};
template <>
struct tavrel::json::Describe<act::Key> {
  static constexpr std::string_view name = "Key";
  static constexpr auto fields = std::tuple{json::field("key", &act::Key::key)};
};
template <>
struct tavrel::json::Describe<act::Wait> {
  static constexpr std::string_view name = "Wait";
  static constexpr auto fields = std::tuple{
      json::field("selector", &act::Wait::selector),
      json::field("text", &act::Wait::text),
      json::field("gone", &act::Wait::gone, json::with_default),
      json::field("ms", &act::Wait::ms),
  };
};
template <>
struct tavrel::json::Describe<Act> {
  static constexpr std::string_view name = "BrowserAct";
  static constexpr std::string_view tag = "op";
  static constexpr auto variants = std::tuple{
      json::variant<act::Click>("click", "Click"), json::variant<act::Type>("type", "Type"),
      json::variant<act::Key>("key", "Key"),       json::variant<act::Wait>("wait", "Wait"),
      json::variant<act::Tabs>("tabs", "Tabs"),
  };
};
TAVREL_JSON_DECLARE(Act)
TAVREL_JSON_DEFINE(Act)

template <>
struct tavrel::json::Describe<Open> {
  static constexpr std::string_view name = "Open";
  static constexpr auto fields = std::tuple{json::field("url", &Open::url)};
};
template <>
struct tavrel::json::Describe<Command> {
  static constexpr std::string_view name = "BrowserCommand";
  static constexpr std::string_view tag = "action";
  static constexpr auto variants =
      std::tuple{json::variant<Open>("open", "Open"), json::variant<Back>("back", "Back")};
};
template <>
struct tavrel::json::Describe<Surface> {
  static constexpr std::string_view name = "Surface";
  static constexpr std::string_view tag = "kind";
  static constexpr auto variants = std::tuple{json::variant<Command>("browser", "Browser")};
};

template <>
struct tavrel::json::Describe<Ask> {
  static constexpr std::string_view name = "BrowserAsk";
  static constexpr std::string_view words[] = {"status", "text", "shot"};
};
template <>
struct tavrel::json::Describe<AskQuery> {
  static constexpr std::string_view name = "Browser";
  static constexpr auto fields = std::tuple{json::field("ask", &AskQuery::ask)};
};
template <>
struct tavrel::json::Describe<ActQuery> {
  static constexpr std::string_view name = "BrowserAct";
  static constexpr auto fields = std::tuple{json::field("act", &ActQuery::act)};
};
template <>
struct tavrel::json::Describe<Query> {
  static constexpr std::string_view name = "SurfaceQuery";
  static constexpr std::string_view tag = "kind";
  static constexpr auto variants = std::tuple{json::variant<AskQuery>("browser", "Browser"),
                                              json::variant<ActQuery>("browser_act", "BrowserAct")};
};

template <>
struct tavrel::json::Describe<Want> {
  static constexpr std::string_view name = "Want";
  static constexpr auto fields = std::tuple{
      json::field("node", &Want::node, json::omit_empty),
      json::field("os", &Want::os),
  };
};
template <>
struct tavrel::json::Describe<Call> {
  static constexpr std::string_view name = "Call";
  static constexpr auto fields = std::tuple{
      json::field("verb", &Call::verb),
      json::field("args", &Call::args, json::with_default),
      json::field("wait_s", &Call::wait_s, json::with_default),
      json::field("all", &Call::all, json::with_default),
      json::field("want", &Call::want, json::flatten),
  };
};

template <>
struct tavrel::json::Describe<Opened> {
  static constexpr std::string_view name = "Opened";
  static constexpr auto fields = std::tuple{
      json::field("thread_id", &Opened::thread_id),
      json::field("turn", &Opened::turn, json::omit_empty),
  };
};
template <>
struct tavrel::json::Describe<Beat> {
  static constexpr std::string_view name = "Beat";
  static constexpr auto fields = std::tuple{json::field("at_ms", &Beat::at_ms)};
};
template <>
struct tavrel::json::Describe<Event> {
  static constexpr std::string_view name = "ChatEvent";
  static constexpr std::string_view tag = "type";
  static constexpr auto variants =
      std::tuple{json::variant<Opened>("thread_opened", "ThreadOpened"), json::variant<Beat>("heartbeat", "Heartbeat")};
};

namespace tavrel::json {
namespace {

template <class T>
std::string read_error(std::string_view text) {
  auto r = from_json_text<T>(text);
  if (r) return "(read)";
  return r.error().text_with_path();
}

ActQuery read_act(std::string_view act_json) {
  auto q = from_json_text<Query>(std::string(R"({"kind":"browser_act","act":)") + std::string(act_json) + "}");
  EXPECT_TRUE(q) << act_json << ": " << q.error().text();
  if (!q || q->index() != 1) return {};
  return std::get<ActQuery>(*q);
}

std::string act_error(std::string_view act_json) {
  return read_error<Query>(std::string(R"({"kind":"browser_act","act":)") + std::string(act_json) + "}");
}

TEST(JsonUnion, TagMayStandAnywhereAndIsWrittenFirst) {
  auto s = from_json_text<Surface>(R"({"action":"back","extra":[1,2],"kind":"browser"})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(std::holds_alternative<Back>(std::get<Command>(*s)));
  EXPECT_EQ(to_json_text(*s), R"({"kind":"browser","action":"back"})");
  auto open = from_json_text<Surface>(R"({"url":"https://a.b/","kind":"browser","action":"open"})");
  ASSERT_TRUE(open) << open.error().text();
  EXPECT_EQ(std::get<Open>(std::get<Command>(*open)).url, "https://a.b/");
  EXPECT_EQ(to_json_text(*open), R"({"kind":"browser","action":"open","url":"https://a.b/"})");
  EXPECT_EQ(write(to_value(*open)), R"({"action":"open","kind":"browser","url":"https://a.b/"})");
  EXPECT_EQ(to_pretty_text(*open),
            "{\n  \"kind\": \"browser\",\n  \"action\": \"open\",\n  \"url\": \"https://a.b/\"\n}");
}

TEST(JsonUnion, ErrorsOfKeptEntriesHaveNoPositionOrPath) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"kind":"browser","action":"open"})", "missing field `url`"},
      {R"({"kind":"browser","action":"open","url":null})", "invalid type: null, expected a string"},
      {R"({"kind":"browser","action":"jump"})", "unknown variant `jump`, expected `open` or `back`"},
      {R"({"kind":"browser","command":{"action":"back"}})", "missing field `action`"},
      {R"({"kind":"browser","action":"open","url":"a","url":"b"})", "duplicate field `url`"},
  };
  for (const auto& [input, error] : cases) {
    auto r = from_json_text<Surface>(input);
    ASSERT_FALSE(r) << input;
    EXPECT_EQ(r.error().text_with_path(), error) << input;
    EXPECT_FALSE(r.error().positioned);
    EXPECT_FALSE(r.error().is_syntax());
  }
}

TEST(JsonUnion, ErrorsOfTheObjectItselfKeepTheirPosition) {
  EXPECT_EQ(read_error<Surface>(R"({"action":"back"})"), "missing field `kind` at line 1 column 17");
  EXPECT_EQ(read_error<Surface>(R"({"kind":"browser_act"})"),
            "kind: unknown variant `browser_act`, expected `browser` at line 1 column 21");
  EXPECT_EQ(read_error<Query>(R"({"kind":"Browser"})"),
            "kind: unknown variant `Browser`, expected `browser` or `browser_act` at line 1 column 17");
  EXPECT_EQ(read_error<Query>(R"({"kind":0})"), "kind: invalid type: integer `0`, expected variant identifier at line 1 column 9");
  EXPECT_EQ(read_error<Surface>(R"({"kind":"browser","kind":"browser"})"), "duplicate field `kind` at line 1 column 24");
  EXPECT_EQ(read_error<Surface>(R"("browser")"),
            "invalid type: string \"browser\", expected internally tagged enum Surface at line 1 column 9");
  EXPECT_EQ(read_error<Surface>(R"({"kind":"browser","action":[1,})"), "action: expected value at line 1 column 31");
}

TEST(JsonUnion, NestedTagsAcceptVariantNumbers) {
  auto key = read_act(R"({"op":2,"key":"Enter"})");
  ASSERT_TRUE(std::holds_alternative<act::Key>(key.act));
  EXPECT_EQ(std::get<act::Key>(key.act).key, "Enter");
  EXPECT_EQ(act_error(R"({"op":5})"), "invalid value: integer `5`, expected variant index 0 <= i < 5");
  EXPECT_EQ(act_error(R"({"op":-1})"), "invalid type: integer `-1`, expected variant identifier");
  EXPECT_EQ(act_error(R"({"op":"Key"})"),
            "unknown variant `Key`, expected one of `click`, `type`, `key`, `wait`, `tabs`");
  EXPECT_EQ(act_error(R"("key")"), "invalid type: string \"key\", expected internally tagged enum BrowserAct");
  EXPECT_EQ(act_error(R"({"key":"x"})"), "missing field `op`");
  auto back = from_json_text<Surface>(R"({"kind":"browser","action":1})");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(std::holds_alternative<Back>(std::get<Command>(*back)));
}

TEST(JsonUnion, EnumerationInsideKeptEntries) {
  for (const char* ask : {R"("shot")", "2", R"({"shot":null})", R"({"shot":{}})"}) {
    auto q = from_json_text<Query>(std::string(R"({"ask":)") + ask + R"(,"kind":"browser"})");
    ASSERT_TRUE(q) << ask << ": " << q.error().text();
    EXPECT_EQ(std::get<AskQuery>(*q).ask, Ask::shot);
    EXPECT_EQ(to_json_text(*q), R"({"kind":"browser","ask":"shot"})");
  }
  EXPECT_EQ(read_error<Query>(R"({"kind":"browser","ask":{"shot":null,"text":null}})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(read_error<Query>(R"({"kind":"browser","ask":true})"),
            "invalid type: boolean `true`, expected string or map");
  EXPECT_EQ(read_error<Query>(R"({"kind":"browser","ask":3})"),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
}

TEST(JsonUnion, FlattenedTargetInsideActions) {
  auto click = read_act(R"({"x":1,"op":"click","y":2,"ignored":true})");
  const auto& c = std::get<act::Click>(click.act);
  EXPECT_EQ(c.target.x, 1);
  EXPECT_EQ(c.target.y, 2);
  EXPECT_FALSE(c.target.selector);
  EXPECT_EQ(to_json_text(click.act), R"({"op":"click","x":1,"y":2})");
  EXPECT_EQ(to_json_text(read_act(R"({"op":"click"})").act), R"({"op":"click"})");
  EXPECT_EQ(act_error(R"({"op":"click","x":1,"x":2})"), "duplicate field `x`");
  EXPECT_EQ(act_error(R"({"op":"click","x":2147483648})"), "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(act_error(R"({"op":"click","x":10.5})"), "invalid type: floating point `10.5`, expected i32");

  auto type = read_act(R"({"op":"type","value":"hi","selector":"#q"})");
  const auto& t = std::get<act::Type>(type.act);
  EXPECT_FALSE(t.append);
  EXPECT_FALSE(t.submit);
  EXPECT_EQ(to_json_text(type.act), R"({"op":"type","selector":"#q","value":"hi","append":false,"submit":false})");
  EXPECT_EQ(act_error(R"({"op":"type","value":"v","append":null})"), "invalid type: null, expected a boolean");
  EXPECT_EQ(act_error(R"({"op":"type"})"), "missing field `value`");
}

TEST(JsonUnion, NullWrittenOptionalsAndUnitVariants) {
  auto wait = read_act(R"({"op":"wait"})");
  EXPECT_FALSE(std::get<act::Wait>(wait.act).gone);
  EXPECT_EQ(to_json_text(wait.act), R"({"op":"wait","selector":null,"text":null,"gone":false,"ms":null})");
  EXPECT_EQ(act_error(R"({"op":"wait","gone":null})"), "invalid type: null, expected a boolean");
  auto tabs = read_act(R"({"op":"tabs","selector":"x","n":[1]})");
  EXPECT_TRUE(std::holds_alternative<act::Tabs>(tabs.act));
  EXPECT_EQ(to_json_text(tabs.act), R"({"op":"tabs"})");
  ActQuery q;
  q.act = act::Wait{std::nullopt, "t", true, 5u};
  EXPECT_EQ(to_json_text(Query{q}), R"({"kind":"browser_act","act":{"op":"wait","selector":null,"text":"t","gone":true,"ms":5}})");
}

TEST(JsonUnion, ArrayForm) {
  auto key = read_act(R"(["key","Enter"])");
  EXPECT_EQ(std::get<act::Key>(key.act).key, "Enter");
  auto wait = read_act(R"(["wait",null,"t",true,9])");
  EXPECT_EQ(std::get<act::Wait>(wait.act).ms, 9u);
  EXPECT_EQ(act_error(R"(["click",null,null,1,2])"), "invalid type: sequence, expected struct variant BrowserAct::Click");
  EXPECT_EQ(act_error(R"(["wait"])"), "invalid length 0, expected struct variant BrowserAct::Wait with 4 elements");
  EXPECT_EQ(act_error(R"(["key","a","b"])"), "invalid length 2, expected 1 element in sequence");
  EXPECT_EQ(act_error(R"(["wait",null,null,false,1,2])"), "invalid length 5, expected 4 elements in sequence");
  EXPECT_EQ(act_error(R"(["tabs",1])"), "invalid length 1, expected 0 elements in sequence");
  EXPECT_EQ(act_error("[]"), "missing field `op`");
  auto open = from_json_text<Surface>(R"(["browser","open","https://x"])");
  ASSERT_TRUE(open) << open.error().text();
  EXPECT_EQ(std::get<Open>(std::get<Command>(*open)).url, "https://x");
  EXPECT_EQ(read_error<Surface>(R"(["browser","open"])"),
            "invalid length 0, expected struct variant BrowserCommand::Open with 1 element");
  EXPECT_EQ(read_error<Surface>(R"([1])"), "0: invalid type: integer `1`, expected variant identifier at line 1 column 2");
}

TEST(JsonUnion, ReadFromAValue) {
  auto v = parse(R"({"kind":"browser_act","act":{"op":"key","key":"Tab"}})");
  ASSERT_TRUE(v);
  auto q = from_value<Query>(*v);
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_EQ(std::get<act::Key>(std::get<ActQuery>(*q).act).key, "Tab");
  auto numeric = parse(R"({"kind":0})");
  EXPECT_EQ(from_value<Query>(*numeric).error().text(), "invalid type: integer `0`, expected variant identifier");
  auto missing = parse(R"({"kind":"browser_act","act":{"op":"type"}})");
  EXPECT_EQ(from_value<Query>(*missing).error().text(), "missing field `value`");
}

TEST(JsonUnion, EventsWriteTheTagFirstThenFieldsInOrder) {
  EXPECT_EQ(to_json_text(Event{Beat{1700000000000}}), R"({"type":"heartbeat","at_ms":1700000000000})");
  EXPECT_EQ(to_json_text(Event{Opened{"t1", std::nullopt}}), R"({"type":"thread_opened","thread_id":"t1"})");
  EXPECT_EQ(to_json_text(Event{Opened{"t1", 5}}), R"({"type":"thread_opened","thread_id":"t1","turn":5})");
  std::string sse = "data: ";
  append_json_text(sse, Event{Beat{1}});
  EXPECT_EQ(sse, R"(data: {"type":"heartbeat","at_ms":1})");
}

// Tags and flattened keys are sorted in among the record's own keys.
TEST(JsonUnion, ValueTextIsTheValueFormsText) {
  const char* const queries[] = {
      R"({"kind":"browser","ask":"shot"})",
      R"({"kind":"browser_act","act":{"op":"click","selector":"#b","x":-3}})",
      R"({"kind":"browser_act","act":{"op":"type","value":"v","text":"t","y":2,"submit":true}})",
      R"({"kind":"browser_act","act":{"op":"wait","ms":5}})",
      R"({"kind":"browser_act","act":{"op":"tabs"}})",
  };
  for (const char* text : queries) {
    auto q = from_json_text<Query>(text);
    ASSERT_TRUE(q) << text << ": " << q.error().text();
    EXPECT_EQ(to_value_text(*q), write(to_value(*q))) << text;
  }
  const Surface surfaces[] = {Command{Open{"https://a.b/"}}, Command{Back{}}};
  for (const Surface& s : surfaces) EXPECT_EQ(to_value_text(s), write(to_value(s))) << to_json_text(s);
  const Event events[] = {Opened{"t", std::nullopt}, Opened{"t", -5}, Beat{1700000000000}};
  for (const Event& e : events) EXPECT_EQ(to_value_text(e), write(to_value(e))) << to_json_text(e);
  const Call calls[] = {{"read", Value(), 30, false, {"n1", std::nullopt}},
                        {"run", Value::object({{"b", 1}, {"a", "x"}}), 0, true, {std::nullopt, "linux"}}};
  for (const Call& c : calls) EXPECT_EQ(to_value_text(c), write(to_value(c))) << to_json_text(c);
  EXPECT_EQ(to_value_text(calls[0]), R"({"all":false,"args":null,"node":"n1","os":null,"verb":"read","wait_s":30})");
}

TEST(JsonFlatten, OuterKeysThenTheEmbeddedRecord) {
  auto c = from_json_text<Call>(R"({"verb":"read","node":"n1","mystery":1})");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->verb, "read");
  EXPECT_TRUE(c->args.is_null());
  EXPECT_EQ(c->wait_s, 30u);
  EXPECT_FALSE(c->all);
  EXPECT_EQ(c->want.node, "n1");
  EXPECT_FALSE(c->want.os);
  EXPECT_EQ(to_json_text(*c), R"({"verb":"read","args":null,"wait_s":30,"all":false,"node":"n1","os":null})");
  EXPECT_EQ(write(to_value(*c)), R"({"all":false,"args":null,"node":"n1","os":null,"verb":"read","wait_s":30})");

  // The embedded record's errors arise after the object: they are placed at its closing brace.
  EXPECT_EQ(read_error<Call>(R"({"node":"a","node":"b","verb":"read"})"), "duplicate field `node` at line 1 column 37");
  EXPECT_EQ(read_error<Call>(R"({"node":5,"verb":"read"})"), "invalid type: integer `5`, expected a string at line 1 column 24");
  EXPECT_EQ(read_error<Call>(R"({"node":"a"})"), "missing field `verb` at line 1 column 12");
  EXPECT_EQ(read_error<Call>(R"(["read"])"), "invalid type: sequence, expected struct Call at line 1 column 0");
  auto v = parse(R"({"verb":"x","os":"linux","wait_s":1})");
  auto fv = from_value<Call>(*v);
  ASSERT_TRUE(fv) << fv.error().text();
  EXPECT_EQ(fv->want.os, "linux");
  EXPECT_EQ(fv->wait_s, 1u);
}

}  // namespace
}  // namespace tavrel::json
