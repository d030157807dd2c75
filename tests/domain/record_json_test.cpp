// The value and compact forms of the records, and the readers of the two request records.
#include <gtest/gtest.h>

#include "domain/marks/display_json.hpp"
#include "domain/search/find_json.hpp"
#include "domain/chat/location_json.hpp"
#include "domain/chat/message_json.hpp"
#include "domain/chat/queue_json.hpp"
#include "domain/chat/thread_json.hpp"

namespace tavrel::domain {
namespace {

TEST(ThreadJson, ValueFormSortsKeysAtEveryLevel) {
  Thread t;
  t.id = "i";
  t.title = "제목";
  t.state = ThreadState::failed;
  t.marks.alias = "별명";
  t.marks.read_at_ms = 10;
  EXPECT_EQ(json::write(json::to_value(t)),
            R"({"id":"i","marks":{"alias":"별명","archived":false,"channel":null,"pinned":false,"read_at_ms":10,)"
            R"("unread":false},"message_count":0,"preview":"","state":"failed","title":"제목","updated_at_ms":0})");
  EXPECT_EQ(json::to_json_text(t),
            R"({"id":"i","title":"제목","state":"failed","preview":"","updated_at_ms":0,"message_count":0,)"
            R"("marks":{"archived":false,"pinned":false,"channel":null,"alias":"별명","read_at_ms":10,"unread":false}})");
}

TEST(MessageJson, OptionalFieldsAreLeftOutInBothForms) {
  Message m;
  m.id = "m";
  m.thread_id = "t";
  m.author = Author::system;
  m.delivery = Delivery::failed;
  m.attachments = {"a"};
  EXPECT_EQ(json::write(json::to_value(m)),
            R"({"attachments":["a"],"author":"system","created_at_ms":0,"delivery":"failed","id":"m","text":"",)"
            R"("thread_id":"t"})");
  m.turn = Turn{};
  m.turn->usage = Usage{1, 0, 2, std::nullopt, std::nullopt};
  EXPECT_EQ(json::write(json::to_value(*m.turn)), R"({"elapsed_ms":0,"usage":{"cached":0,"input":1,"output":2}})");
  m.turn->usage->cost_micros = 5;
  m.turn->usage->tool_turns = 3;
  m.turn->context_tokens = 7;
  m.turn->context_pct = 1;
  EXPECT_EQ(json::write(json::to_value(*m.turn)),
            R"({"context_pct":1,"context_tokens":7,"elapsed_ms":0,"usage":{"cached":0,"cost_micros":5,"input":1,)"
            R"("output":2,"tool_turns":3}})");
}

TEST(QueuedJson, ValueForm) {
  Queued q;
  q.id = "q";
  q.thread_id = "t";
  q.text = "x";
  EXPECT_EQ(json::write(json::to_value(q)), R"({"attachments":[],"created_at_ms":0,"id":"q","text":"x","thread_id":"t"})");
  q.client_id = "c";
  EXPECT_EQ(json::write(json::to_value(q)),
            R"({"attachments":[],"client_id":"c","created_at_ms":0,"id":"q","text":"x","thread_id":"t"})");
}

TEST(SearchHitJson, ValueForm) {
  SearchHit h{"t", "제목", "m", "user", 3, "…찾기…"};
  EXPECT_EQ(json::write(json::to_value(h)),
            R"({"author":"user","created_at_ms":3,"message_id":"m","snippet":"…찾기…","thread_id":"t","thread_title":"제목"})");
}

TEST(DisplayUpdateJson, ThreeStatesForChannelAliasAndReadTime) {
  auto empty = json::from_json_text<DisplayUpdate>("{}");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(*empty, DisplayUpdate{});

  auto nulls = json::from_json_text<DisplayUpdate>(
      R"({"archived":null,"pinned":null,"unread":null,"channel":null,"alias":null,"read_at_ms":null,"other":[1]})");
  ASSERT_TRUE(nulls) << nulls.error().text();
  EXPECT_EQ(nulls->archived, std::nullopt);
  EXPECT_EQ(nulls->unread, std::nullopt);
  EXPECT_EQ(nulls->channel, Patch<std::string>::clear());
  EXPECT_EQ(nulls->alias, Patch<std::string>::clear());
  EXPECT_EQ(nulls->read_at_ms, Patch<std::int64_t>::clear());

  auto values = json::from_json_text<DisplayUpdate>(
      R"({"archived":true,"channel":" 개발 ","alias":"a","read_at_ms":-3,"unread":false})");
  ASSERT_TRUE(values) << values.error().text();
  EXPECT_EQ(values->archived, std::optional<bool>(true));
  EXPECT_EQ(values->pinned, std::nullopt);
  EXPECT_EQ(values->channel, Patch<std::string>::set(" 개발 "));
  EXPECT_EQ(values->alias, Patch<std::string>::set("a"));
  EXPECT_EQ(values->read_at_ms, Patch<std::int64_t>::set(-3));
  EXPECT_EQ(values->unread, std::optional<bool>(false));
}

TEST(DisplayUpdateJson, RefusesRepeatsAndWrongTypes) {
  auto twice = json::from_json_text<DisplayUpdate>(R"({"alias":"a","alias":"b"})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `alias`");
  auto wrong = json::from_json_text<DisplayUpdate>(R"({"read_at_ms":"soon"})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, R"(invalid type: string "soon", expected i64)");
}

TEST(LocationJson, ObjectForm) {
  auto l = json::from_json_text<Location>(R"({"lat":37.5,"lon":127,"accuracy_m":null,"extra":{"x":1}})");
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ(*l, (Location{37.5, 127.0, std::nullopt, std::nullopt}));

  auto text_lat = json::from_json_text<Location>(R"({"lat":"37.5","lon":127})");
  ASSERT_FALSE(text_lat);
  EXPECT_EQ(text_lat.error().message, R"(invalid type: string "37.5", expected f64)");
  auto no_lon = json::from_json_text<Location>(R"({"lat":37.5})");
  ASSERT_FALSE(no_lon);
  EXPECT_EQ(no_lon.error().message, "missing field `lon`");
  auto twice = json::from_json_text<Location>(R"({"lat":1,"lat":2,"lon":3})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `lat`");
  auto not_record = json::from_json_text<Location>(R"("here")");
  ASSERT_FALSE(not_record);
  EXPECT_EQ(not_record.error().message, R"(invalid type: string "here", expected struct Location)");
}

TEST(LocationJson, ArrayFormOfTwoToFourValues) {
  auto two = json::from_json_text<Location>("[37.5,127]");
  ASSERT_TRUE(two) << two.error().text();
  EXPECT_EQ(*two, (Location{37.5, 127.0, std::nullopt, std::nullopt}));
  auto four = json::from_json_text<Location>(R"([1,2,8,"집"])");
  ASSERT_TRUE(four) << four.error().text();
  EXPECT_EQ(*four, (Location{1.0, 2.0, 8.0, "집"}));

  auto one = json::from_json_text<Location>("[37.5]");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message, "invalid length 1, expected struct Location with 4 elements");
  auto five = json::from_json_text<Location>(R"([1,2,3,"a",5])");
  ASSERT_FALSE(five);
  auto five_value = json::from_value<Location>(json::Value::array({1, 2, 3, "a", 5}));
  ASSERT_FALSE(five_value);
  EXPECT_EQ(five_value.error().message, "invalid length 5, expected fewer elements in array");
}

}  // namespace
}  // namespace tavrel::domain
