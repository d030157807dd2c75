#include "adapters/calendar/mapping.hpp"

#include <gtest/gtest.h>

namespace tavrel::adapters::google_calendar {
namespace {

json::Value j(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(MapEvent, GoogleResourcesAsFlatEvents) {
  struct Case {
    std::string name;
    std::string event;
    std::string mapped;
  };
  const std::vector<Case> cases = {
      {"whole day, nothing else", R"({"id":"e1","status":"confirmed","start":{"date":"2025-03-15"}})",
       R"({"all_day":true,"end":null,"id":"e1","location":"","meet":"","recurring":false,"start":"2025-03-15",)"
       R"j("title":"(제목 없음)","url":""})j"},
      {"timed, every member",
       R"({"id":"e2","summary":"회의","location":"본사","htmlLink":"https://c/e2","hangoutLink":"https://meet/x",)"
       R"("recurringEventId":"r1","start":{"dateTime":"2025-03-15T10:00:00+09:00","timeZone":"Asia/Seoul"},)"
       R"("end":{"dateTime":"2025-03-15T11:00:00+09:00"}})",
       R"({"all_day":false,"end":"2025-03-15T11:00:00+09:00","id":"e2","location":"본사","meet":"https://meet/x",)"
       R"("recurring":true,"start":"2025-03-15T10:00:00+09:00","title":"회의","url":"https://c/e2"})"},
      {"both time forms: the date-time wins and it is not whole-day",
       R"({"id":"e3","summary":"","recurringEventId":"","start":{"date":"2025-03-15","dateTime":"2025-03-15T09:00:00Z"}})",
       R"({"all_day":false,"end":null,"id":"e3","location":"","meet":"","recurring":false,)"
       R"j("start":"2025-03-15T09:00:00Z","title":"(제목 없음)","url":""})j"},
      {"members of the wrong kind",
       R"({"id":5,"summary":7,"location":null,"start":{"date":null},"end":"2025-03-16","htmlLink":[]})",
       R"({"all_day":true,"end":null,"id":null,"location":"","meet":"","recurring":false,"start":null,)"
       R"j("title":"(제목 없음)","url":""})j"},
      {"not an object", R"([1])",
       R"({"all_day":false,"end":null,"id":null,"location":"","meet":"","recurring":false,"start":null,)"
       R"j("title":"(제목 없음)","url":""})j"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(map_event(j(c.event))), c.mapped) << c.name;
}

TEST(EventBody, RequestsAsGoogleResources) {
  struct Case {
    std::string name;
    std::string request;
    bool for_create;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"timed create", R"({"title":"회의","start":"2025-03-15T10:00:00+09:00","end":"2025-03-15T11:00:00+09:00"})",
       true,
       R"({"end":{"dateTime":"2025-03-15T11:00:00+09:00","timeZone":"Asia/Seoul"},)"
       R"("start":{"dateTime":"2025-03-15T10:00:00+09:00","timeZone":"Asia/Seoul"},"summary":"회의"})"},
      {"timed change nulls the date",
       R"({"title":"회의","start":"2025-03-15T10:00:00+09:00","end":"2025-03-15T11:00:00+09:00"})", false,
       R"({"end":{"date":null,"dateTime":"2025-03-15T11:00:00+09:00","timeZone":"Asia/Seoul"},)"
       R"("start":{"date":null,"dateTime":"2025-03-15T10:00:00+09:00","timeZone":"Asia/Seoul"},"summary":"회의"})"},
      {"whole-day change from date-times",
       R"({"all_day":true,"start":"2025-03-15T10:00:00+09:00","end":"2025-03-16T00:00:00+09:00"})", false,
       R"({"end":{"date":"2025-03-16","dateTime":null},"start":{"date":"2025-03-15","dateTime":null}})"},
      {"whole-day create", R"({"all_day":true,"start":"2025-03-15","end":"2025-03-16","location":"집"})", true,
       R"({"end":{"date":"2025-03-16"},"location":"집","start":{"date":"2025-03-15"}})"},
      {"all_day other than true is timed", R"({"all_day":"true","start":"a","end":"b"})", true,
       R"({"end":{"dateTime":"b","timeZone":"Asia/Seoul"},"start":{"dateTime":"a","timeZone":"Asia/Seoul"}})"},
      {"start without end: no times", R"({"title":"t","location":"l","start":"2025-03-15"})", true,
       R"({"location":"l","summary":"t"})"},
      {"non-text title and place as JSON", R"({"title":12,"location":null,"start":5,"end":"x"})", true,
       R"({"location":"null","summary":"12"})"},
      {"not an object", R"(["title"])", true, "{}"},
      {"a text", R"("회의")", false, "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(event_body(j(c.request), c.for_create)), c.body) << c.name;
}

TEST(EventBody, LongTitlesAreCutByCharacters) {
  std::string title;
  for (int i = 0; i < 600; ++i) title += "가";
  auto body = event_body(json::Value::object({{"title", title}, {"location", title}}), true);
  std::string expected;
  for (int i = 0; i < 500; ++i) expected += "가";
  EXPECT_EQ(body.get("summary"), json::Value(expected));
  EXPECT_EQ(body.get("location"), json::Value(expected));
  // A long non-text value is not shortened.
  json::Array many(300, json::Value(1));
  EXPECT_EQ(event_body(json::Value::object({{"title", json::Value(many)}}), true).get("summary").as_string().size(),
            json::write(json::Value(many)).size());
}

}  // namespace
}  // namespace tavrel::adapters::google_calendar
