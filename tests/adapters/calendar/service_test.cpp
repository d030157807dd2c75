#include "adapters/calendar/service.hpp"

#include <atomic>
#include <fstream>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "adapters/calendar/google_fake.hpp"
#include "support/async/async_clock.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::adapters::calendar {
namespace {

using namespace std::chrono_literals;
using tavrel::testing::run_coro;

constexpr std::string_view kEmptyRev = "7904dd65836c8ff4";

json::Value j(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(CalendarStamp, OnlyAnObjectWithOkTrueAndAnEventsArrayIsGood) {
  struct Case {
    std::string text;
    std::optional<std::string> stamped;
  };
  const std::vector<Case> cases = {
      {R"({"ok": true, "events": [], "note": "x"})", R"({"events":[],"ok":true,"rev":"7904dd65836c8ff4"})"},
      {"\n\n  {\"ok\":true,\"events\":[]}\n\n", R"({"events":[],"ok":true,"rev":"7904dd65836c8ff4"})"},
      {R"({"ok": "true", "events": []})", std::nullopt},
      {R"({"ok": 1, "events": []})", std::nullopt},
      {R"({"ok": true, "events": {}})", std::nullopt},
      {R"({"ok": true})", std::nullopt},
      {R"([{"ok": true, "events": []}])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto stamped = stamp_answer(c.text);
    ASSERT_EQ(stamped.has_value(), c.stamped.has_value()) << c.text;
    if (stamped) {
      EXPECT_EQ(json::write(*stamped), *c.stamped) << c.text;
    }
  }
}

TEST(CalendarStamp, RevisionFollowsTheContentNotItsSpelling) {
  EXPECT_EQ(revision(json::Value::array()), kEmptyRev);
  auto a = revision(j(R"([{"title":"a","id":"1"}])"));
  EXPECT_EQ(a, revision(j(R"([ { "id" : "1", "title" : "a" } ])")));  // the same list as the hub writes it
  EXPECT_NE(a, revision(j(R"([{"id":"1","title":"b"}])")));
  EXPECT_NE(a, revision(j(R"([{"id":"1","title":"a"},{"id":"1","title":"a"}])")));
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.front(), '0');
}

// A calendar service whose command is the fake calendar command and whose cache ages by hand.
class CalendarCommandPath : public ::testing::Test {
 protected:
  CalendarOptions options(std::chrono::milliseconds read_limit = kReadLimit,
                          std::chrono::milliseconds write_limit = kWriteLimit) {
    (*vars_)["TAVREL_CALENDAR_CMD"] = "FAKE_CAL_LOG=" + (dir_ / "cal.log").string() +
                                      " FAKE_CAL_ANSWERS=" + (dir_ / "answers.json").string() + " " +
                                      std::string(TAVREL_TEST_FAKES) + "/calendar-command";
    CalendarOptions o;
    o.env = [vars = vars_](const std::string& name) -> std::optional<std::string> {
      auto it = vars->find(name);
      if (it == vars->end()) return std::nullopt;
      return it->second;
    };
    o.read_limit = read_limit;
    o.write_limit = write_limit;
    o.steady_ms = [t = steady_] { return t->load(); };
    return o;
  }
  std::unique_ptr<CalendarService> make(std::chrono::milliseconds read_limit = kReadLimit,
                                        std::chrono::milliseconds write_limit = kWriteLimit) {
    return std::make_unique<CalendarService>(options(read_limit, write_limit));
  }
  void answers(const std::string& json_text) { std::ofstream(dir_ / "answers.json") << json_text; }
  std::vector<json::Value> runs() const {
    std::vector<json::Value> out;
    std::ifstream in(dir_ / "cal.log");
    for (std::string line; std::getline(in, line);) out.push_back(*json::parse(line));
    return out;
  }
  void advance(std::int64_t ms) { *steady_ += ms; }
  static json::Value list(CalendarService& s) { return *json::parse(run_coro(s.list())); }

  tavrel::testing::TempDir dir_;
  std::shared_ptr<std::map<std::string, std::string>> vars_ = std::make_shared<std::map<std::string, std::string>>();
  std::shared_ptr<std::atomic<std::int64_t>> steady_ = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
};

TEST_F(CalendarCommandPath, AnAnswerIsServedFromTheCacheFor15Seconds) {
  auto s = make();
  auto first = run_coro(s->list());
  auto answer = *json::parse(first);
  EXPECT_EQ(answer.get("ok"), json::Value(true));
  EXPECT_FALSE(answer.contains("note"));
  EXPECT_EQ(answer.get("events").at(0).get("id"), json::Value("cmd1"));
  EXPECT_EQ(answer.get("rev"), json::Value(revision(answer.get("events"))));
  advance(3'000);
  EXPECT_EQ(run_coro(s->list()), first);
  advance(11'999);
  EXPECT_EQ(run_coro(s->list()), first);
  EXPECT_EQ(runs().size(), 1u);
  advance(1);  // 15 s old
  EXPECT_EQ(run_coro(s->list()), first);
  EXPECT_EQ(runs().size(), 2u);
  EXPECT_EQ(runs()[0].get("argv"), json::Value::array());
}

TEST_F(CalendarCommandPath, TenRequestsAtOnceOnAnEmptyCacheRunOneFetch) {
  auto s = make();
  boost::asio::io_context io;
  std::vector<std::string> answers(10);
  for (auto& a : answers) {
    boost::asio::co_spawn(io, s->list(), [&a](std::exception_ptr, std::string text) { a = std::move(text); });
  }
  io.run();
  EXPECT_EQ(runs().size(), 1u);
  for (const auto& a : answers) EXPECT_EQ(a, answers[0]);
  EXPECT_EQ(j(answers[0]).get("ok"), json::Value(true));
}

TEST_F(CalendarCommandPath, AFailedFetchServesTheLastGoodAnswerMarkedStale) {
  auto s = make();
  auto good = list(*s);
  struct Case {
    std::string read;  // the command's answer
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"stdout":"{\"ok\":false,\"error\":\"토큰 만료\"}"})", "토큰 만료"},
      {R"({"stdout":"{\"ok\":\"true\",\"events\":[]}"})", std::string(kListFailed)},
      {R"({"stdout":"{\"ok\":false,\"error\":7}"})", std::string(kListFailed)},
      {R"({"stdout":""})", std::string(kListFailed)},
  };
  for (const auto& c : cases) {
    answers(R"({"read":)" + c.read + "}");
    advance(600'000);  // ten minutes later
    auto stale = list(*s);
    auto expected = good;
    expected["stale"] = true;
    expected["error"] = c.error;
    EXPECT_EQ(stale, expected) << c.read;
  }
}

// Commands past their limits: plain shell commands, so that only the limit decides.
TEST_F(CalendarCommandPath, CommandsPastTheirLimits) {
  auto s = make(300ms, 300ms);
  (*vars_)["TAVREL_CALENDAR_CMD"] = R"(echo '{"ok":true,"events":[]}')";
  auto good = list(*s);
  (*vars_)["TAVREL_CALENDAR_CMD"] = "sleep 30;";
  advance(600'000);
  auto stale = list(*s);
  EXPECT_EQ(stale.get("error"), json::Value(kReadTimeout));
  EXPECT_EQ(stale.get("rev"), json::Value(kEmptyRev));
  EXPECT_EQ(stale.get("stale"), json::Value(true));
  // A write past its limit leaves the cache as it is.
  (*vars_)["TAVREL_CALENDAR_CMD"] = R"(echo '{"ok":true,"events":[]}')";
  (void)list(*s);
  (*vars_)["TAVREL_CALENDAR_CMD"] = "sleep 30;";
  EXPECT_EQ(run_coro(s->write_event("create", std::nullopt, json::Value::object())),
            j(R"({"error":"구글 캘린더가 25초 넘게 답하지 않아요. 조금 뒤에 다시 해 주세요","ok":false})"));
  EXPECT_TRUE(s->cached_answer(true));
}

TEST_F(CalendarCommandPath, AWriteEmptiesTheCacheSoAFailureRightAfterHasNothingToFallBackOn) {
  auto s = make();
  (void)list(*s);
  ASSERT_TRUE(s->cached_answer(true));
  EXPECT_EQ(run_coro(s->write_event("create", std::nullopt, j(R"({"title":"t"})"))), j(R"({"ok":true})"));
  EXPECT_FALSE(s->cached_answer(false));
  answers(R"({"read":{"stdout":"garbage"}})");
  EXPECT_EQ(list(*s), j(R"({"error":"일정을 읽지 못했어요. 조금 뒤에 다시 해 주세요","events":[],"ok":false})"));
  EXPECT_EQ(runs().size(), 3u);  // list, write, list
}

TEST_F(CalendarCommandPath, WritesHandTheCommandTheOperationAndAnswerWhatItPrints) {
  auto s = make();
  struct Case {
    std::string op;
    std::optional<std::string> id;
    std::string body;
    std::string write;  // the command's answer
    std::string stdin_text;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"create", std::nullopt, R"({"title":"회의","b":[1]})", R"({"stdout":"{\"ok\": true}\n"})",
       R"({"event":{"b":[1],"title":"회의"},"id":null,"op":"create"})", R"({"ok":true})"},
      {"update", "e1", R"([1,"x"])", R"({"stdout":"{\"ok\":false,\"error\":\"없음\"}","exit":1})",
       R"({"event":[1,"x"],"id":"e1","op":"update"})", R"({"error":"없음","ok":false})"},
      {"delete", "e1", "null", R"({"stdout":"  \"done\" "})", R"({"event":null,"id":"e1","op":"delete"})",
       R"("done")"},
      {"delete", "e2", "null", R"({"stdout":""})", R"({"event":null,"id":"e2","op":"delete"})",
       R"({"error":"구글 캘린더 답을 읽지 못했어요. 조금 뒤에 다시 해 주세요","ok":false})"},
  };
  for (const auto& c : cases) {
    answers(R"({"write":)" + c.write + "}");
    auto answer = run_coro(s->write_event(c.op, c.id, j(c.body)));
    EXPECT_EQ(json::write(answer), c.answer) << c.op;
    auto last = runs().back();
    EXPECT_EQ(last.get("argv"), json::Value::array({"write"}));
    EXPECT_EQ(last.get("stdin"), json::Value(c.stdin_text));
  }
}

// ---- the Google branch ----

class CalendarGooglePath : public CalendarCommandPath {
 protected:
  // A service whose cache holds the command's answer and which then serves from the fake Google.
  std::unique_ptr<CalendarService> google_service() {
    CalendarOptions o = options();
    o.google.events_endpoint = google_.events_url();
    o.google.token_endpoint = google_.token_url();
    o.google.clock = std::make_shared<async::ManualClock>(1'741'995'000'000);
    auto s = std::make_unique<CalendarService>(std::move(o));
    (void)list(*s);
    vars_->erase("TAVREL_CALENDAR_CMD");
    (*vars_)["GCAL_TOKEN"] = google_.token_file().string();
    return s;
  }
  tavrel::testing::GoogleFake google_;
};

TEST_F(CalendarGooglePath, WritesSendOneRequestAndAlwaysEmptyTheCache) {
  google_.write_token("good", "2030-01-01T00:00:00Z");
  struct Case {
    std::string name;
    std::string op;
    std::optional<std::string> id;
    std::string body;
    std::string fake;  // the fake's behaviour
    std::string answer;
    std::optional<std::string> method;  // the request sent, if any
    std::string path;
    std::string sent;
  };
  const std::string events = "/calendar/v3/calendars/primary/events";
  const std::vector<Case> cases = {
      {"timed create", "create", std::nullopt,
       R"({"title":"회의","start":"2025-03-15T10:00:00+09:00","end":"2025-03-15T11:00:00+09:00","x":1})", "{}",
       R"({"event":{"all_day":false,"end":"2025-03-15T11:00:00+09:00","id":"new-1","location":"","meet":"",)"
       R"("recurring":false,"start":"2025-03-15T10:00:00+09:00","title":"회의",)"
       R"("url":"https://calendar.google.com/event?eid=new-1"},"ok":true})",
       "POST", events,
       R"({"end":{"dateTime":"2025-03-15T11:00:00+09:00","timeZone":"Asia/Seoul"},)"
       R"("start":{"dateTime":"2025-03-15T10:00:00+09:00","timeZone":"Asia/Seoul"},"summary":"회의"})"},
      {"whole-day change", "update", "ab_C-1", R"({"all_day":true,"start":"2025-03-15","end":"2025-03-16"})", "{}",
       R"({"event":{"all_day":false,"end":"2025-03-16","id":"ab_C-1","location":"","meet":"","recurring":false,)"
       R"j("start":"2025-03-15","title":"(제목 없음)","url":""},"ok":true})j",
       "PATCH", events + "/ab_C-1",
       R"({"end":{"date":"2025-03-16","dateTime":null},"start":{"date":"2025-03-15","dateTime":null}})"},
      {"create of a non-object", "create", std::nullopt, R"(["a"])", "{}", "", "POST", events, "{}"},
      {"delete answered 204", "delete", "e1", "null", R"({"write":{"status":204,"body":""}})", R"({"ok":true})",
       "DELETE", events + "/e1", ""},
      {"delete answered 404", "delete", "e1", "null",
       R"({"write":{"status":404,"body":"{\"error\":{\"message\":\"Not Found\"}}"}})",
       R"({"error":"HTTP 404 Not Found","ok":false})", "DELETE", events + "/e1", ""},
      {"change without an id", "update", "", "{}", "{}",
       R"({"error":"일정을 찾지 못했어요. 새로 고친 뒤 다시 해 주세요","ok":false})", std::nullopt, "", ""},
      {"unknown operation", "move", "e1", "{}", "{}", R"({"error":"모르는 op: move","ok":false})", std::nullopt, "",
       ""},
  };
  for (const auto& c : cases) {
    auto s = google_service();
    google_.configure(c.fake);
    auto before = google_.requests().size();
    auto answer = run_coro(s->write_event(c.op, c.id, j(c.body)));
    if (!c.answer.empty()) {
      EXPECT_EQ(json::write(answer), c.answer) << c.name;
    }
    EXPECT_FALSE(s->cached_answer(false)) << c.name;
    auto log = google_.requests();
    if (!c.method) {
      EXPECT_EQ(log.size(), before) << c.name;
      continue;
    }
    ASSERT_EQ(log.size(), before + 1) << c.name;
    EXPECT_EQ(log.back().get("method"), json::Value(*c.method)) << c.name;
    EXPECT_EQ(log.back().get("path"), json::Value(c.path)) << c.name;
    EXPECT_EQ(log.back().get("body"), json::Value(c.sent)) << c.name;
    EXPECT_EQ(log.back().get("headers").get("authorization"), json::Value("Bearer good"));
  }
}

TEST_F(CalendarGooglePath, WithoutATokenFileTheAnswerSaysSoAndNothingIsSent) {
  auto s = google_service();
  EXPECT_EQ(json::write(run_coro(s->write_event("create", std::nullopt, j("{}")))),
            R"({"error":"구글 캘린더에 로그인돼 있지 않아요. 허브 PC 에서 다시 로그인해 주세요","ok":false})");
  EXPECT_EQ(list(*s), j(R"({"error":"구글 캘린더에 로그인돼 있지 않아요. 허브 PC 에서 다시 로그인해 주세요",)"
                         R"("events":[],"ok":false})"));
  EXPECT_TRUE(google_.requests().empty());
}

}  // namespace
}  // namespace tavrel::adapters::calendar
