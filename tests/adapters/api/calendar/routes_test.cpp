#include "adapters/api/calendar/routes.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "adapters/api/api.hpp"
#include "adapters/calendar/kg.hpp"
#include "adapters/calendar/service.hpp"
#include "adapters/http/test_util.hpp"
#include "support/async/async_clock.hpp"
#include "support/env_table.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::adapters::http_calendar {
namespace {

using tavrel::testing::make_request;
using tavrel::testing::run_coro;

// The route table with a hub token, a calendar command and a kg tool that log their runs.
class CalendarRoutes : public ::testing::Test {
 protected:
  CalendarRoutes() {
    std::string cal = "FAKE_CAL_LOG=" + (dir_ / "runs").string() + " " + TAVREL_TEST_FAKES + "/calendar-command";
    std::ofstream(dir_ / "kg") << "#!/bin/sh\nFAKE_KG_LOG=" << (dir_ / "runs").string() << " exec "
                               << TAVREL_TEST_FAKES << "/kg \"$@\"\n";
    std::filesystem::permissions(dir_ / "kg", std::filesystem::perms::owner_all);
    auto env = tavrel::testing::env_table({{"TAVREL_CALENDAR_CMD", cal}, {"TAVREL_KG_CMD", (dir_ / "kg").string()}});
    http_api::ApiState state(std::make_shared<tavrel::async::SystemClock>());
    state.hub_token = "hub-secret";
    calendar::CalendarOptions calendar;
    calendar.env = env;
    state.calendar = std::make_shared<calendar::CalendarService>(std::move(calendar));
    kg::InboxOptions inbox;
    inbox.runner.env = env;
    state.kg_inbox = std::make_shared<kg::KgInbox>(std::move(inbox));
    state_ = std::make_shared<const http_api::ApiState>(std::move(state));
    router_ = http_api::api_routes(state_);
  }
  http::Response call(std::string method, std::string path, bool token, std::optional<std::string> body = {}) {
    std::initializer_list<std::pair<std::string, std::string>> with = {{"authorization", "Bearer hub-secret"},
                                                                       {"content-type", "application/json"}};
    std::initializer_list<std::pair<std::string, std::string>> without = {{"content-type", "application/json"}};
    auto request = make_request(std::move(method), std::move(path), token ? with : without, body.value_or(""));
    return run_coro(router_.dispatch(request));
  }
  std::size_t runs() const {
    std::ifstream in(dir_ / "runs");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  tavrel::testing::TempDir dir_;
  std::shared_ptr<const http_api::ApiState> state_;
  http::Router router_;
};

TEST_F(CalendarRoutes, ReadersRefuseFirstThenTheTokenCheckThenNothingRuns) {
  struct Case {
    std::string method;
    std::string path;
    std::optional<std::string> body;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/calendar", std::nullopt, 401},
      {"POST", "/api/calendar/events", "{}", 401},
      {"POST", "/api/calendar/events", "{not json", 400},
      {"PATCH", "/api/calendar/events/e1", "{}", 401},
      {"PATCH", "/api/calendar/events/e1", "", 400},
      {"DELETE", "/api/calendar/events/e1", std::nullopt, 401},
      {"GET", "/api/kg/inbox?proj=a", std::nullopt, 401},
      {"GET", "/api/kg/inbox?proj=a&proj=b", std::nullopt, 400},
      {"POST", "/api/kg/inbox", R"({"ids":[7],"ok":true})", 401},
      {"POST", "/api/kg/inbox", R"({"ids":[7]})", 422},
  };
  for (const auto& c : cases) {
    auto answer = call(c.method, c.path, false, c.body);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
    if (c.status == 401) {
      EXPECT_EQ(answer.body.bytes(), R"({"error":"토큰이 필요해요"})");
    }
  }
  // With the token, a malformed body is still the reader's refusal.
  EXPECT_EQ(call("POST", "/api/kg/inbox", true, R"({"ids":[7]})").status, 422u);
  EXPECT_EQ(runs(), 0u);
}

TEST_F(CalendarRoutes, ABadEventIdIsAnsweredWithoutRunningOrEmptyingTheCache) {
  ASSERT_EQ(call("GET", "/api/calendar", true).status, 200u);
  for (std::string id : {std::string("abc.def"), std::string(1025, 'a'), std::string("%ED%95%9C")}) {
    std::string path = "/api/calendar/events/" + id;
    for (std::string method : {"PATCH", "DELETE"}) {
      auto answer = call(method, path, true, method == "PATCH" ? std::optional<std::string>("{}") : std::nullopt);
      EXPECT_EQ(answer.status, 200u);
      EXPECT_EQ(answer.body.bytes(), R"({"error":"일정을 찾지 못했어요. 새로 고친 뒤 다시 해 주세요","ok":false})");
    }
  }
  EXPECT_EQ(runs(), 1u);
  EXPECT_TRUE(state_->calendar->cached_answer(true));
}

TEST_F(CalendarRoutes, EachRouteReachesItsOperation) {
  struct Case {
    std::string method;
    std::string path;
    std::optional<std::string> body;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/calendar/events", R"({"title":"t"})", R"({"ok":true})"},
      {"PATCH", "/api/calendar/events/e_1-x", "{}", R"({"ok":true})"},
      {"DELETE", "/api/calendar/events/e_1-x", std::nullopt, R"({"ok":true})"},
      {"POST", "/api/kg/inbox", R"({"ids":[3],"ok":false})", R"({"argv":["inbox","no","3","--json"],"items":[],"ok":true})"},
      {"GET", "/api/kg/inbox?proj=work", std::nullopt,
       R"({"argv":["inbox","list","--json","-n","100","--proj","work"],"items":[],"ok":true})"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.method, c.path, true, c.body);
    EXPECT_EQ(answer.status, 200u) << c.method << " " << c.path;
    EXPECT_EQ(answer.body.bytes(), c.answer) << c.method << " " << c.path;
  }
  EXPECT_EQ(runs(), cases.size());
}

}  // namespace
}  // namespace tavrel::adapters::http_calendar
