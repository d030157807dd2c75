#include "adapters/calendar/google.hpp"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "adapters/calendar/google_fake.hpp"
#include "support/async/async_clock.hpp"
#include "support/core/text.hpp"
#include "support/env_table.hpp"
#include "support/log_capture.hpp"
#include "support/run_coro.hpp"

namespace tavrel::adapters::google_calendar {
namespace {

using tavrel::testing::env_table;
using tavrel::testing::read_file;
using tavrel::testing::run_coro;

constexpr std::int64_t kNow = 1'741'995'000'000;  // 2025-03-14T23:30:00Z, 2025-03-15 08:30 at +09:00

TEST(GoogleTime, Rfc3339ShowsAFractionOnlyWhenThereIsOne) {
  EXPECT_EQ(rfc3339_utc(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339_utc(kNow), "2025-03-14T23:30:00Z");
  EXPECT_EQ(rfc3339_utc(kNow + 500), "2025-03-14T23:30:00.5Z");
  EXPECT_EQ(rfc3339_utc(kNow + 120), "2025-03-14T23:30:00.12Z");
  EXPECT_EQ(rfc3339_utc(kNow + 7), "2025-03-14T23:30:00.007Z");
}

TEST(GoogleToken, StillGoodOnlyWhenTheSecondsSortAfterNowPlusTheMargin) {
  struct Case {
    std::string expiry;
    bool good;
  };
  const std::vector<Case> cases = {
      {"2030-01-01T00:00:00.5Z", true},
      {"2025-03-14T23:31:01Z", true},    // 61 s ahead
      {"2025-03-14T23:31:00.9Z", false},  // 60 s ahead: the same seconds as the margin
      {"2025-03-14T23:30:30Z", false},
      {"2020-01-01T00:00:00Z", false},
      {"", false},
      {"2030-01-01", false},  // a bare date is shorter than 19 bytes
      {"2030-01-01T00:00:0\xc3\xa9Z", false},  // byte 19 inside a character
  };
  for (const auto& c : cases) EXPECT_EQ(token_still_good(c.expiry, kNow), c.good) << c.expiry;
}

TEST(GoogleToken, RefreshFormEncodesEveryByteOutsideTheUnreservedSet) {
  auto file = json::parse(R"({"refresh_token":"1//a+b","client_id":"id.apps","client_secret":"s+/한~"})");
  ASSERT_TRUE(file);
  EXPECT_EQ(refresh_form(*file), "grant_type=refresh_token&refresh_token=1%2F%2Fa%2Bb&client_id=id.apps"
                                 "&client_secret=s%2B%2F%ED%95%9C~");
  auto odd = json::parse(R"({"refresh_token":5,"client_secret":null})");
  EXPECT_EQ(refresh_form(*odd), "grant_type=refresh_token&refresh_token=&client_id=&client_secret=");
}

TEST(GoogleToken, LifetimeIsAnIntegerExpiresInElseAnHour) {
  struct Case {
    std::string answer;
    std::int64_t seconds;
  };
  const std::vector<Case> cases = {
      {R"({"access_token":"a","expires_in":120})", 120},
      {R"({"access_token":"a","expires_in":-5})", -5},
      {R"({"access_token":"a"})", 3600},
      {R"({"access_token":"a","expires_in":3599.5})", 3600},
      {R"({"access_token":"a","expires_in":"60"})", 3600},
      {R"({"access_token":"a","expires_in":18446744073709551615})", 3600},  // does not fit 64 signed bits
  };
  for (const auto& c : cases) EXPECT_EQ(lifetime_seconds(*json::parse(c.answer)), c.seconds) << c.answer;
}

TEST(GoogleApi, ErrorTextIsTheStatusAndGooglesMessageTrimmedAndCut) {
  EXPECT_EQ(api_error_text(404, *json::parse(R"({"error":{"code":404,"message":"Not Found"}})")), "HTTP 404 Not Found");
  EXPECT_EQ(api_error_text(500, json::Value()), "HTTP 500");
  EXPECT_EQ(api_error_text(400, *json::parse(R"({"error":"invalid_grant"})")), "HTTP 400");
  std::string korean;
  for (int i = 0; i < 400; ++i) korean += "가";
  auto cut = api_error_text(403, json::Value::object({{"error", json::Value::object({{"message", korean}})}}));
  EXPECT_EQ(text::char_count(cut), 300u);
  EXPECT_TRUE(cut.starts_with("HTTP 403 가"));
}

TEST(GoogleListing, WindowStartsAtMidnightSixWeeksBeforeTodayInSeoul) {
  // 23:30 UTC on 2025-03-14 is already 2025-03-15 at +09:00.
  auto w = listing_window(kNow);
  EXPECT_EQ(w.start, "2025-02-01T00:00:00+09:00");
  EXPECT_EQ(w.end, "2025-06-01T00:00:00+09:00");
  // One second before midnight in Seoul it is still 2025-03-14.
  EXPECT_EQ(listing_window(1'741'964'399'000).start, "2025-01-31T00:00:00+09:00");
}

TEST(GoogleListing, UrlAsksForTheMappedFieldsAndTheNextPage) {
  Window w{"2025-02-01T00:00:00+09:00", "2025-06-01T00:00:00+09:00"};
  EXPECT_EQ(list_url("https://g.test/events", w, "p 2"),
            "https://g.test/events?timeMin=2025-02-01T00%3A00%3A00%2B09%3A00&timeMax=2025-06-01T00%3A00%3A00%2B09%3A00"
            "&singleEvents=true&orderBy=startTime&maxResults=2500&fields=nextPageToken%2Citems%28id%2Cstatus%2Csummary"
            "%2Cstart%2Cend%2Clocation%2ChtmlLink%2ChangoutLink%2CrecurringEventId%29&pageToken=p%202");
}

TEST(GoogleToken, PathIsGcalTokenAsWrittenElseUnderHome) {
  EXPECT_EQ(token_path(env_table({{"GCAL_TOKEN", " /x/t.json "}, {"HOME", "/h"}})), " /x/t.json ");
  EXPECT_EQ(token_path(env_table({{"GCAL_TOKEN", ""}, {"HOME", "/h"}})), "");
  EXPECT_EQ(token_path(env_table({{"HOME", "/h"}})), "/h/duzo-zozared/token.json");
  EXPECT_EQ(token_path(env_table({})), "duzo-zozared/token.json");
}

// ---- against the fake Google, through the real curl ----

class GoogleAccess : public ::testing::Test {
 protected:
  GoogleCalendar calendar(std::optional<std::string> gcal_token = std::nullopt) const {
    Options o;
    o.events_endpoint = google_.events_url();
    o.token_endpoint = google_.token_url();
    o.env = env_table({{"GCAL_TOKEN", gcal_token.value_or(google_.token_file().string())}});
    o.clock = clock_;
    return GoogleCalendar(std::move(o));
  }
  json::Value token_file() const { return *json::parse(read_file(google_.token_file())); }

  tavrel::testing::GoogleFake google_;
  std::shared_ptr<async::ManualClock> clock_ = std::make_shared<async::ManualClock>(kNow);
};

TEST_F(GoogleAccess, AGoodStoredTokenIsUsedWithoutRefreshingUnlessForced) {
  google_.write_token("stored", "2030-01-01T00:00:00.5Z");
  auto g = calendar();
  EXPECT_EQ(run_coro(g.access_token(false)).value_or(""), "stored");
  EXPECT_EQ(google_.count("/token"), 0u);
  EXPECT_EQ(run_coro(g.access_token(true)).value_or(""), "tok-1");
  EXPECT_EQ(google_.count("/token"), 1u);
}

TEST_F(GoogleAccess, RefreshRewritesTheFileSortedInOneLineKeepingUnknownKeysAndMode) {
  struct Case {
    std::string expires_in;  // the fake's setting
    std::string expiry;
  };
  const std::vector<Case> cases = {
      {"120", "2025-03-14T23:32:00Z"},
      {"\"omit\"", "2025-03-15T00:30:00Z"},
      {"3599.5", "2025-03-15T00:30:00Z"},
  };
  for (const auto& c : cases) {
    google_.configure(R"({"expires_in":)" + c.expires_in + "}");
    google_.write_token("old", "2025-03-14T23:30:30Z", R"("scopes":["calendar"],"account":"")");
    ::chmod(google_.token_file().c_str(), 0640);
    auto token = run_coro(calendar().access_token(false));
    ASSERT_TRUE(token) << token.error().text;
    std::string text = read_file(google_.token_file());
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text, json::write(*json::parse(text)));  // compact, keys sorted
    auto file = token_file();
    EXPECT_EQ(file.get("token"), json::Value(*token)) << c.expires_in;
    EXPECT_EQ(file.get("expiry"), json::Value(c.expiry)) << c.expires_in;
    EXPECT_EQ(file.get("scopes"), json::Value::array({"calendar"}));
    EXPECT_EQ(file.get("client_secret"), json::Value("s+/"));
    struct stat st {};
    ASSERT_EQ(::stat(google_.token_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
  auto sent = google_.requests().back();
  EXPECT_EQ(sent.get("method"), json::Value("POST"));
  EXPECT_EQ(sent.get("headers").get("content-type"), json::Value("application/x-www-form-urlencoded"));
  EXPECT_EQ(sent.get("body"), json::Value("grant_type=refresh_token&refresh_token=r%2F1%2Bx&client_id=cid"
                                          "&client_secret=s%2B%2F"));
}

TEST_F(GoogleAccess, ARefusedOrUnreadableRefreshLogsOutAndLeavesTheFileAlone) {
  struct Case {
    std::string refresh;
    std::size_t warnings;
  };
  const std::vector<Case> cases = {
      {R"({"status":400,"body":{"error":"invalid_grant"}})", 1},
      {R"({"status":200,"body":"<html>oops</html>"})", 0},  // not JSON: no log event
  };
  for (const auto& c : cases) {
    google_.configure(R"({"refresh":)" + c.refresh + "}");
    google_.write_token("old", "2020-01-01T00:00:00Z");
    std::string before = read_file(google_.token_file());
    tavrel::testing::LogCapture logs;
    auto token = run_coro(calendar().access_token(false));
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().text, kLoggedOut);
    EXPECT_EQ(read_file(google_.token_file()), before);
    auto warned = logs.matching("구글 캘린더 토큰 갱신이 거절됐다");
    ASSERT_EQ(warned.size(), c.warnings) << c.refresh;
    if (c.warnings) {
      EXPECT_NE(warned[0].find("status=400"), std::string::npos) << warned[0];
    }
  }
}

TEST_F(GoogleAccess, MissingOrBrokenTokenFile) {
  {
    tavrel::testing::LogCapture logs;
    for (std::string path : {(google_.dir() / "none.json").string(), std::string()}) {
      auto token = run_coro(calendar(path).access_token(false));
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().text, kNotLoggedIn);
    }
    EXPECT_EQ(logs.count("구글 캘린더 인증 토큰이 없다"), 2u);
  }
  std::ofstream(google_.token_file()) << "{\"token\": ";
  auto broken = run_coro(calendar().access_token(false));
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().text.find("line 1 column"), std::string::npos) << broken.error().text;
  EXPECT_EQ(google_.requests().size(), 0u);
}

TEST_F(GoogleAccess, A401IsRetriedOnceWithAFreshTokenAndASecond401IsAnError) {
  google_.write_token("unknown-to-google", "2030-01-01T00:00:00Z");
  auto answer = run_coro(calendar().api_request("GET", google_.events_url(), std::nullopt));
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->get("items").size(), 2u);
  EXPECT_EQ(token_file().get("token"), json::Value("tok-1"));
  auto log = google_.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].get("headers").get("authorization"), json::Value("Bearer unknown-to-google"));
  EXPECT_EQ(log[1].get("path"), json::Value("/token"));
  EXPECT_EQ(log[2].get("headers").get("authorization"), json::Value("Bearer tok-1"));

  // Google keeps refusing even the new token.
  google_.configure(R"({"refresh":{"status":200,"body":{"access_token":"also-unknown"}}})");
  google_.write_token("unknown-to-google", "2030-01-01T00:00:00Z");
  auto refused = run_coro(calendar().api_request("GET", google_.events_url(), std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "HTTP 401 Invalid Credentials");
}

TEST_F(GoogleAccess, AnswersByStatus) {
  struct Case {
    std::string write;
    std::optional<json::Value> value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"status":404,"body":"{\"error\":{\"code\":404,\"message\":\"Not Found\"}}"})", std::nullopt,
       "HTTP 404 Not Found"},
      {R"({"status":500,"body":""})", std::nullopt, "HTTP 500"},
      {R"({"status":204,"body":""})", json::Value(), ""},
      {R"({"status":200,"body":"  not json "})", json::Value(), ""},
      {R"({"status":200,"body":"{\"id\":\"x\"}"})", json::Value::object({{"id", "x"}}), ""},
  };
  google_.write_token("good", "2030-01-01T00:00:00Z");
  for (const auto& c : cases) {
    google_.configure(R"({"write":)" + c.write + "}");
    auto answer = run_coro(calendar().api_request("DELETE", google_.events_url() + "/abc", std::nullopt));
    if (c.value) {
      ASSERT_TRUE(answer) << c.write << ": " << answer.error().text;
      EXPECT_EQ(*answer, *c.value) << c.write;
    } else {
      ASSERT_FALSE(answer) << c.write;
      EXPECT_EQ(answer.error().text, c.error);
    }
  }
}

boost::asio::awaitable<void> delete_one(const GoogleCalendar& g, std::string url, int& ok) {
  auto r = co_await g.api_request("DELETE", std::move(url), std::nullopt);
  ok += r.has_value();
}

TEST_F(GoogleAccess, TwentyRequestsRacingAnExpiredTokenRefreshOnceAndLeaveOneWholeFile) {
  google_.write_token("old", "2020-01-01T00:00:00Z", R"("scopes":["a","b"])");
  ::chmod(google_.token_file().c_str(), 0600);
  auto g = calendar();
  boost::asio::io_context io;
  int ok = 0;
  for (int i = 0; i < 20; ++i) {
    boost::asio::co_spawn(io, delete_one(g, google_.events_url() + "/e" + std::to_string(i), ok),
                          boost::asio::detached);
  }
  io.run();
  EXPECT_EQ(ok, 20);
  EXPECT_EQ(google_.count("/token"), 1u);
  auto file = token_file();
  EXPECT_EQ(file.get("token"), json::Value("tok-1"));
  EXPECT_EQ(file.get("scopes"), json::Value::array({"a", "b"}));
  struct stat st {};
  ASSERT_EQ(::stat(google_.token_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : std::filesystem::directory_iterator(google_.dir())) {
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }
}

TEST_F(GoogleAccess, ListingReadsAtMostThreeFullPagesAndDropsCancelledItems) {
  google_.write_token("good", "2030-01-01T00:00:00Z");
  google_.configure(R"({"pages":5,"per_page":2500})");
  auto text = run_coro(calendar().list_events());
  auto answer = json::parse(text);
  ASSERT_TRUE(answer) << text.substr(0, 200);
  EXPECT_EQ(answer->get("ok"), json::Value(true));
  const auto& events = answer->get("events");
  ASSERT_EQ(events.size(), 7499u);  // e1-1 is cancelled
  EXPECT_EQ(events.at(0).get("id"), json::Value("e1-2"));
  EXPECT_EQ(events.at(7498).get("id"), json::Value("e3-2500"));
  EXPECT_EQ(events.at(0).get("title"), json::Value("일정 1-2"));
  auto log = google_.requests();
  ASSERT_EQ(log.size(), 3u);
  const auto& query = log[0].get("query");
  EXPECT_EQ(query.get("timeMin"), json::Value::array({"2025-02-01T00:00:00+09:00"}));
  EXPECT_EQ(query.get("timeMax"), json::Value::array({"2025-06-01T00:00:00+09:00"}));
  EXPECT_EQ(query.get("maxResults"), json::Value::array({"2500"}));
  EXPECT_FALSE(query.contains("pageToken"));
  EXPECT_EQ(log[2].get("query").get("pageToken"), json::Value::array({"p3"}));
}

TEST_F(GoogleAccess, ListingFailureIsWrittenIntoTheAnswer) {
  google_.write_token("good", "2030-01-01T00:00:00Z");
  google_.configure(R"({"list":{"status":500,"body":""}})");
  EXPECT_EQ(run_coro(calendar().list_events()), R"({"error":"HTTP 500","ok":false})");
  EXPECT_EQ(run_coro(calendar("").list_events()), R"({"error":")" + std::string(kNotLoggedIn) + R"(","ok":false})");
}

}  // namespace
}  // namespace tavrel::adapters::google_calendar
