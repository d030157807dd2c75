// Write routes whose caller goes away at each step of the route's work: the request runs as a caller task on the
// hub's loop, which is aborted after the loop has run a given number of handlers of it (every step from the first to
// the last one an uncut run takes), as a closed HTTP/1.1 connection or a reset HTTP/2 stream aborts it. Afterwards
// the route's record is whole or absent, never half, and the same request sent again gives its documented answer
// and a whole record.
//
// The table is WriteCutRoutes::kRoutes below: one row per write route, each with its set-up, its request, the check
// that the record is whole or absent, and the check of the retry. A route is added as a row.
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/api/api.hpp"
#include "adapters/api/chat_hub_fixture.hpp"
#include "support/async/task.hpp"

namespace tavrel::testing {
namespace {

namespace http = adapters::http;

// What a row's set-up leaves for its request and its checks: ids and values by name.
using Ctx = std::map<std::string, std::string>;

struct WriteRequest {
  std::string method;
  std::string target;
  std::string body;  // JSON; empty for none
};

struct CutRoute {
  std::string name;
  std::function<void(ChatHub&, Ctx&)> setup;
  std::function<WriteRequest(const Ctx&)> request;
  // The record after a cut (and after the hub did whatever it still does): whole or absent.
  std::function<void(ChatHub&, const Ctx&)> whole_or_absent;
  // The answer of the same request sent again, and the record after it.
  std::function<void(ChatHub&, const Ctx&, const Answer&)> retried;
  // The record at the moment an uncut caller has its answer, before the hub runs anything more; none: no check.
  std::function<void(ChatHub&, const Ctx&, const Answer&)> answered = {};
};

// ---- helpers for the rows ----

std::optional<std::string> pref(ChatHub& hub, const std::string& key) {
  auto v = hub.run(hub.uncounted.prefs->get(key));
  EXPECT_TRUE(v.has_value()) << v.error().text;
  return v ? *v : std::nullopt;
}

std::optional<domain::Thread> stored_thread(ChatHub& hub, const std::string& id) {
  auto t = hub.run(hub.uncounted.threads->get(id));
  EXPECT_TRUE(t.has_value()) << t.error().text;
  return t ? *t : std::nullopt;
}

std::vector<domain::Message> stored_messages(ChatHub& hub, const std::string& id) {
  auto m = hub.run(hub.uncounted.messages->page(id, std::nullopt, 500));
  EXPECT_TRUE(m.has_value()) << m.error().text;
  return m ? *m : std::vector<domain::Message>{};
}

bool pinned(ChatHub& hub, const std::string& id) {
  auto p = hub.run(hub.uncounted.threads->title_pinned(id));
  EXPECT_TRUE(p.has_value());
  return p && *p;
}

bool names(const std::optional<std::string>& json_list, std::string_view name) {
  return json_list && json_list->find("\"" + std::string(name) + "\"") != std::string::npos;
}

// A thread with one ended exchange; its id.
std::string ended_thread(ChatHub& hub, std::string_view text) {
  Answer a = hub.send_json("POST", "/api/threads", R"({"text":")" + std::string(text) + "\"}");
  EXPECT_EQ(a.status, 200u) << a.body;
  hub.finish_turns();
  return a.json.get("thread").get("id").as_string();
}

// A thread whose answer is still streaming (the echo engine waits for its clock); its id.
std::string running_thread(ChatHub& hub) {
  Answer a = hub.send_json("POST", "/api/threads", R"({"text":"오래 걸리는 일"})");
  EXPECT_EQ(a.status, 200u) << a.body;
  return a.json.get("thread").get("id").as_string();
}

std::string first_persona(ChatHub& hub) {
  Answer a = hub.call("GET", "/api/onboarding");
  EXPECT_EQ(a.status, 200u) << a.body;
  return a.json.get("personas").at(0).get("id").as_string();
}

// The onboarding record is whole: done with every sample of the persona made, each with its messages; or absent:
// not done and no sample made.
void onboarding_whole_or_absent(ChatHub& hub, bool must_be_done) {
  Answer a = hub.call("GET", "/api/onboarding");
  ASSERT_EQ(a.status, 200u) << a.body;
  const bool done = a.json.get("done").as_bool();
  const json::Value& samples = a.json.get("samples");
  const std::size_t expected = a.json.get("personas").at(0).get("sample_count").as_u64().value_or(0);
  if (must_be_done) {
    EXPECT_TRUE(done);
  }
  if (!done) {
    EXPECT_EQ(samples.size(), 0u) << a.body;
    EXPECT_FALSE(pref(hub, "sample_threads").has_value() && *pref(hub, "sample_threads") != "[]");
    return;
  }
  EXPECT_EQ(samples.size(), expected) << a.body;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::string id = samples.at(i).as_string();
    EXPECT_FALSE(stored_messages(hub, id).empty()) << "sample thread " << id << " has no messages";
  }
}

const std::vector<CutRoute>& cut_routes() {
  static const std::vector<CutRoute> routes = {
      {
          "PUT /api/threads/{id}/title",
          [](ChatHub& hub, Ctx& ctx) { ctx["id"] = ended_thread(hub, "이름 바꿀 갈래"); ctx["old"] = stored_thread(hub, ctx["id"])->title; },
          [](const Ctx& ctx) { return WriteRequest{"PUT", "/api/threads/" + ctx.at("id") + "/title", R"({"title":"새 이름"})"}; },
          [](ChatHub& hub, const Ctx& ctx) {
            auto t = stored_thread(hub, ctx.at("id"));
            ASSERT_TRUE(t);
            // Renamed and pinned, or as it was: never pinned under its old title.
            if (pinned(hub, ctx.at("id"))) {
              EXPECT_EQ(t->title, "새 이름");
            } else {
              EXPECT_EQ(t->title, ctx.at("old"));
            }
          },
          [](ChatHub& hub, const Ctx& ctx, const Answer& a) {
            EXPECT_EQ(a.status, 200u) << a.body;
            EXPECT_EQ(a.json.get("thread").get("title").as_string(), "새 이름");
            EXPECT_EQ(stored_thread(hub, ctx.at("id"))->title, "새 이름");
            EXPECT_TRUE(pinned(hub, ctx.at("id")));
          },
      },
      {
          "PUT /api/tabs",
          [](ChatHub& hub, Ctx& ctx) {
            ctx["id"] = ended_thread(hub, "탭 옮길 갈래");
            Answer m = hub.send_json("PUT", "/api/threads/" + ctx["id"] + "/marks", R"({"channel":"개발"})");
            ASSERT_EQ(m.status, 200u) << m.body;
            ASSERT_EQ(stored_thread(hub, ctx["id"])->marks.channel, std::optional<std::string>("개발"));
          },
          [](const Ctx&) {
            return WriteRequest{"PUT", "/api/tabs", R"({"tabs":["개발실","마케팅"],"rename":{"개발":"개발실"}})"};
          },
          [](ChatHub& hub, const Ctx& ctx) {
            // The known channels, the thread's move and the tabs: all three or none.
            const bool known = names(pref(hub, "channels"), "개발실");
            const bool tabs = names(pref(hub, "tabs"), "개발실");
            const bool moved = stored_thread(hub, ctx.at("id"))->marks.channel == std::optional<std::string>("개발실");
            EXPECT_EQ(known, tabs);
            EXPECT_EQ(moved, tabs);
            // The list served is the one the next start restores.
            Answer p = hub.call("GET", "/api/prefs");
            EXPECT_EQ(json::write(p.json.get("channels")).find("개발실") != std::string::npos, known) << p.body;
          },
          [](ChatHub& hub, const Ctx& ctx, const Answer& a) {
            EXPECT_EQ(a.status, 200u) << a.body;
            EXPECT_TRUE(names(pref(hub, "channels"), "개발실"));
            EXPECT_TRUE(names(pref(hub, "tabs"), "개발실"));
            EXPECT_EQ(stored_thread(hub, ctx.at("id"))->marks.channel, std::optional<std::string>("개발실"));
          },
      },
      {
          "PUT /api/threads/{id}/marks",
          [](ChatHub& hub, Ctx& ctx) { ctx["id"] = ended_thread(hub, "표시 바꿀 갈래"); },
          [](const Ctx& ctx) {
            return WriteRequest{"PUT", "/api/threads/" + ctx.at("id") + "/marks", R"({"pinned":true,"alias":"별명"})"};
          },
          [](ChatHub& hub, const Ctx& ctx) {
            auto t = stored_thread(hub, ctx.at("id"));
            EXPECT_EQ(t->marks.pinned, t->marks.alias == std::optional<std::string>("별명"));
          },
          [](ChatHub& hub, const Ctx& ctx, const Answer& a) {
            EXPECT_EQ(a.status, 200u) << a.body;
            auto t = stored_thread(hub, ctx.at("id"));
            EXPECT_TRUE(t->marks.pinned);
            EXPECT_EQ(t->marks.alias, std::optional<std::string>("별명"));
          },
      },
      {
          "DELETE /api/threads/{id}",
          [](ChatHub& hub, Ctx& ctx) { ctx["id"] = running_thread(hub); },
          [](const Ctx& ctx) { return WriteRequest{"DELETE", "/api/threads/" + ctx.at("id"), ""}; },
          [](ChatHub& hub, const Ctx& ctx) {
            hub.finish_turns();
            auto t = stored_thread(hub, ctx.at("id"));
            const auto messages = stored_messages(hub, ctx.at("id"));
            if (!t) {
              EXPECT_TRUE(messages.empty());
            } else {
              ASSERT_EQ(messages.size(), 2u);
              EXPECT_NE(messages[1].delivery, domain::Delivery::streaming);
            }
          },
          [](ChatHub& hub, const Ctx& ctx, const Answer& a) {
            EXPECT_TRUE(a.status == 204u || a.status == 404u) << a.status;
            EXPECT_FALSE(stored_thread(hub, ctx.at("id")));
            EXPECT_TRUE(stored_messages(hub, ctx.at("id")).empty());
          },
      },
      {
          "POST /api/threads/{id}/cancel",
          [](ChatHub& hub, Ctx& ctx) { ctx["id"] = running_thread(hub); },
          [](const Ctx& ctx) { return WriteRequest{"POST", "/api/threads/" + ctx.at("id") + "/cancel", ""}; },
          [](ChatHub& hub, const Ctx& ctx) {
            hub.finish_turns();
            const auto messages = stored_messages(hub, ctx.at("id"));
            ASSERT_EQ(messages.size(), 2u);
            // Stopped (failed, with the stop's notice), or, cut before the stop began, ended by itself.
            const auto& answer = messages[1];
            if (answer.delivery == domain::Delivery::failed) {
              EXPECT_TRUE(answer.text.ends_with(app::notice::kUserStop)) << answer.text;
            } else {
              EXPECT_EQ(answer.delivery, domain::Delivery::done);
            }
          },
          [](ChatHub&, const Ctx&, const Answer& a) {
            EXPECT_EQ(a.status, 200u) << a.body;
            EXPECT_EQ(a.json.get("cancelled"), json::Value(false)) << a.body;  // nothing runs any more
          },
          // A stop is told once it is stored: the next start finds it stopped and never resumes it.
          [](ChatHub& hub, const Ctx& ctx, const Answer& a) {
            EXPECT_EQ(a.json.get("cancelled"), json::Value(true)) << a.body;
            const auto messages = stored_messages(hub, ctx.at("id"));
            ASSERT_EQ(messages.size(), 2u);
            EXPECT_EQ(messages[1].delivery, domain::Delivery::failed);
          },
      },
      {
          "POST /api/threads/{id}/messages",
          [](ChatHub& hub, Ctx& ctx) { ctx["id"] = ended_thread(hub, "이어 말할 갈래"); },
          [](const Ctx& ctx) {
            return WriteRequest{"POST", "/api/threads/" + ctx.at("id") + "/messages",
                                R"({"text":"한 번만 저장될 말","client_id":"cut-send-1"})"};
          },
          [](ChatHub& hub, const Ctx& ctx) {
            hub.finish_turns();
            // The send's own rule: called off before its first write (nothing), the hub's after it (both messages).
            const auto messages = stored_messages(hub, ctx.at("id"));
            EXPECT_TRUE(messages.size() == 2u || messages.size() == 4u) << messages.size();
            if (messages.size() == 4u) {
              EXPECT_EQ(messages[2].text, "한 번만 저장될 말");
            }
          },
          [](ChatHub& hub, const Ctx& ctx, const Answer& a) {
            EXPECT_EQ(a.status, 200u) << a.body;
            hub.finish_turns();
            const auto messages = stored_messages(hub, ctx.at("id"));
            ASSERT_EQ(messages.size(), 4u);
            EXPECT_EQ(messages[2].text, "한 번만 저장될 말");
          },
      },
      {
          "POST /api/onboarding",
          [](ChatHub& hub, Ctx& ctx) { ctx["persona"] = first_persona(hub); },
          [](const Ctx& ctx) {
            return WriteRequest{"POST", "/api/onboarding", R"({"persona":")" + ctx.at("persona") + R"(","samples":true})"};
          },
          [](ChatHub& hub, const Ctx&) { onboarding_whole_or_absent(hub, false); },
          [](ChatHub& hub, const Ctx&, const Answer& a) {
            EXPECT_EQ(a.status, 200u) << a.body;
            onboarding_whole_or_absent(hub, true);
          },
      },
      {
          "DELETE /api/onboarding/samples",
          [](ChatHub& hub, Ctx& ctx) {
            ctx["persona"] = first_persona(hub);
            Answer a = hub.send_json("POST", "/api/onboarding", R"({"persona":")" + ctx["persona"] + R"(","samples":true})");
            ASSERT_EQ(a.status, 200u) << a.body;
            ASSERT_GT(a.json.get("samples").size(), 1u);
          },
          [](const Ctx&) { return WriteRequest{"DELETE", "/api/onboarding/samples", ""}; },
          [](ChatHub& hub, const Ctx&) {
            // The record names every sample thread still there, or none once they are gone.
            Answer threads = hub.call("GET", "/api/threads");
            const std::size_t left = threads.json.get("threads").size();
            const auto record = pref(hub, "sample_threads");
            ASSERT_TRUE(record);
            auto listed = json::parse(*record);
            ASSERT_TRUE(listed);
            EXPECT_EQ(listed->size(), left) << *record;
          },
          [](ChatHub& hub, const Ctx&, const Answer& a) {
            EXPECT_EQ(a.status, 200u) << a.body;
            EXPECT_EQ(hub.call("GET", "/api/threads").json.get("threads").size(), 0u);
            EXPECT_EQ(pref(hub, "sample_threads"), std::optional<std::string>("[]"));
          },
      },
  };
  return routes;
}

// The request of `route` from a caller that goes after the loop ran `steps` handlers (none: one that stays). The
// answer when the caller had it; the number of handlers the loop ran while the caller was there.
struct CallerEnd {
  std::optional<Answer> answer;
  int steps = 0;
};

CallerEnd call_and_leave(ChatHub& hub, const WriteRequest& wr, std::optional<int> leave_after) {
  auto routes = std::make_shared<const http::Router>(
      adapters::http_api::api_routes(std::make_shared<const adapters::http_api::ApiState>(hub.state)));
  std::vector<std::pair<std::string, std::string>> headers;
  if (!wr.body.empty()) headers.emplace_back("content-type", "application/json");
  auto request = std::make_shared<http::Request>(hub.request(wr.method, wr.target, wr.body, headers));
  auto out = std::make_shared<std::optional<http::Response>>();
  const async::Task caller = async::Task::spawn(
      hub.io.get_executor(),
      [routes, request, out]() -> boost::asio::awaitable<void> { out->emplace(co_await routes->dispatch(*request)); },
      "cut caller");
  CallerEnd end;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!caller.finished() && (!leave_after || end.steps < *leave_after) &&
         std::chrono::steady_clock::now() < deadline) {
    hub.io.restart();
    end.steps += static_cast<int>(hub.io.run_one_for(std::chrono::milliseconds(20)));
  }
  if (!caller.finished()) caller.abort();
  EXPECT_TRUE(hub.drive([&] { return caller.finished(); }));
  if (*out) end.answer = ChatHub::answer_of(std::move(**out));
  return end;
}

// Lets the hub finish what it still does for the cut caller: every task of its loop but the turns that wait for the
// engine's clock (a row's check lets those end when it needs them ended).
void let_hub_finish(ChatHub& hub) {
  auto& tasks = async::loop_tasks(hub.io);
  hub.drive([&] {
    for (const auto& name : tasks.running_names()) {
      if (name.starts_with("POST ") || name.starts_with("PUT ") || name.starts_with("PATCH ") ||
          name.starts_with("DELETE ") || name == "closing answer" || name == "send")
        return false;
    }
    return true;
  });
  hub.settle();
}

class WriteCutRoutes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(WriteCutRoutes, ACallerGoneAtAnyStepLeavesTheRecordWholeOrAbsentAndTheRetryWhole) {
  const CutRoute& route = cut_routes()[GetParam()];
  SCOPED_TRACE(route.name);

  // The uncut run: its steps, and the record at its answer.
  int steps = 0;
  {
    ChatHub hub;
    Ctx ctx;
    route.setup(hub, ctx);
    if (::testing::Test::HasFatalFailure()) return;
    CallerEnd end = call_and_leave(hub, route.request(ctx), std::nullopt);
    ASSERT_TRUE(end.answer);
    if (route.answered) route.answered(hub, ctx, *end.answer);
    steps = end.steps;
    ASSERT_GT(steps, 0);
  }

  for (int cut = 0; cut <= steps; ++cut) {
    SCOPED_TRACE("caller gone after " + std::to_string(cut) + " of " + std::to_string(steps) + " steps");
    ChatHub hub;
    Ctx ctx;
    route.setup(hub, ctx);
    if (::testing::Test::HasFatalFailure()) return;
    (void)call_and_leave(hub, route.request(ctx), cut);
    let_hub_finish(hub);
    route.whole_or_absent(hub, ctx);
    const WriteRequest wr = route.request(ctx);
    Answer again = wr.body.empty() ? hub.call(wr.method, wr.target) : hub.send_json(wr.method, wr.target, wr.body);
    route.retried(hub, ctx, again);
    if (::testing::Test::HasFailure()) return;  // one failing cut tells the fault; the rest would repeat it
  }
}

INSTANTIATE_TEST_SUITE_P(EveryWriteRoute, WriteCutRoutes, ::testing::Range<std::size_t>(0, cut_routes().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name;
                           for (char c : cut_routes()[info.param].name) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

}  // namespace
}  // namespace tavrel::testing
