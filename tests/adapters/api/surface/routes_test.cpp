#include "adapters/api/surface/routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "adapters/api/api.hpp"
#include "adapters/http/test_util.hpp"
#include "adapters/api/chat_hub_fixture.hpp"
#include "domain/surface/surface_json.hpp"
#include "support/async/runtime.hpp"

namespace tavrel::adapters::http_surface {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::make_request;
using app::surface::kSurfaceAnswerWait;
using app::surface::PendingQuestions;

// The routes of the API over one state, served without a server.
struct Api {
  explicit Api(http_api::ApiState s) : state(std::make_shared<const http_api::ApiState>(std::move(s))) {
    router = http_api::api_routes(state);
  }
  http::Response call(asio::io_context& io, http::Request req) {
    return async::block_on(io, router.dispatch(req));
  }
  std::shared_ptr<const http_api::ApiState> state;
  http::Router router;
};

http::Request post_json(std::string path, std::string body,
                        std::initializer_list<std::pair<std::string, std::string>> more = {}) {
  auto r = make_request("POST", std::move(path), more, std::move(body));
  r.headers.add("content-type", "application/json");
  return r;
}

TEST(SurfaceReply, ReachesTheWaitingQuestionOnceAndOnlyOnce) {
  asio::io_context io;
  http_api::ApiState state(std::make_shared<async::SystemClock>());
  state.questions = std::make_shared<PendingQuestions>(60s);
  Api api(state);
  auto receiver = state.questions->open("req-1");

  auto first = api.call(io, post_json("/api/surface/replies/req-1", R"({"url":"https://a.test","tabs":[1]})"));
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.body.bytes(), R"({"ok":true})");
  auto second = api.call(io, post_json("/api/surface/replies/req-1", "null"));
  EXPECT_EQ(second.status, 404u);
  EXPECT_EQ(second.body.bytes(), R"({"error":"기다리는 물음이 없어요"})");

  auto got = async::block_on(io, state.questions->wait_for("req-1", std::move(receiver)));
  ASSERT_TRUE(got);
  EXPECT_EQ(json::write(*got), R"({"tabs":[1],"url":"https://a.test"})");
}

TEST(SurfaceReply, RefusalsLeaveTheQuestionWaiting) {
  asio::io_context io;
  http_api::ApiState state(std::make_shared<async::SystemClock>());
  state.hub_token = "hub-token-0123456789";
  state.questions = std::make_shared<PendingQuestions>(60s);
  Api api(state);
  auto receiver = state.questions->open("req-2");

  auto no_token = api.call(io, post_json("/api/surface/replies/req-2", "1"));
  EXPECT_EQ(no_token.status, 401u);
  auto not_json = api.call(io, post_json("/api/surface/replies/req-2", "{oops",
                                         {{"authorization", "Bearer hub-token-0123456789"}}));
  EXPECT_EQ(not_json.status, 400u);
  auto plain = make_request("POST", "/api/surface/replies/req-2", {{"authorization", "Bearer hub-token-0123456789"}}, "1");
  EXPECT_EQ(api.call(io, std::move(plain)).status, 415u);
  EXPECT_EQ(state.questions->size(), 1u);

  auto ok = api.call(io, post_json("/api/surface/replies/req-2", "42", {{"authorization", "Bearer hub-token-0123456789"}}));
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(async::block_on(io, state.questions->wait_for("req-2", std::move(receiver))), json::Value(42));
}

TEST(SurfaceReply, UnknownIdIs404) {
  asio::io_context io;
  Api api(http_api::ApiState(std::make_shared<async::SystemClock>()));
  auto r = api.call(io, post_json("/api/surface/replies/nobody", R"({"a":1})"));
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body.bytes(), R"({"error":"기다리는 물음이 없어요"})");
}

// ---- commands and questions over a real chat service ----

class SurfaceRoutes : public ::testing::Test {
 protected:
  SurfaceRoutes() {
    // The question wait runs on the hub's manual clock: the test decides when the 15 s have passed.
    hub.state.questions = std::make_shared<PendingQuestions>(kSurfaceAnswerWait, hub.clock);
    events = hub.bus->subscribe();
    auto created = hub.send_json("POST", "/api/threads", R"({"text":"표면"})");
    EXPECT_EQ(created.status, 200u) << created.body;
    thread = created.json.get("thread").get("id").as_string();
    hub.finish_turns();
  }
  // The surface events published so far, as their JSON text.
  std::vector<std::string> surface_events() {
    std::vector<std::string> out;
    while (auto next = events->try_next()) {
      auto* e = std::get_if<app::SharedEvent>(&*next);
      if (!e) continue;
      if (auto* s = std::get_if<domain::chat_event::Surface>(e->get())) {
        out.push_back(s->thread_id + " " + json::to_json_text(s->surface));
      }
      if (auto* q = std::get_if<domain::chat_event::SurfaceQuery>(e->get())) {
        out.push_back(q->request_id + " " + q->thread_id + " " + json::to_json_text(q->query));
      }
    }
    return out;
  }
  // The events up to the first one published by a question that was just started.
  std::vector<std::string> published_question() {
    std::vector<std::string> out;
    hub.drive([&] {
      auto more = surface_events();
      out.insert(out.end(), more.begin(), more.end());
      return !out.empty();
    });
    return out;
  }
  // Starts a question without waiting for its answer.
  std::shared_ptr<std::optional<http::Response>> ask(std::string body, std::string on_thread = {}) {
    auto out = std::make_shared<std::optional<http::Response>>();
    routes = std::make_shared<http::Router>(
        http_api::api_routes(std::make_shared<const http_api::ApiState>(hub.state)));
    auto req = std::make_shared<http::Request>(post_json(
        "/api/threads/" + (on_thread.empty() ? thread : on_thread) + "/surface/query", std::move(body),
        {{"authorization", "Bearer " + std::string(testing::kHubToken)}}));
    asio::co_spawn(hub.io, [r = routes, req, out]() -> asio::awaitable<void> { *out = co_await r->dispatch(*req); },
                   asio::detached);
    hub.settle();
    return out;
  }

  testing::ChatHub hub;
  std::unique_ptr<app::BusReceiver<app::SharedEvent>> events;
  std::string thread;
  std::shared_ptr<http::Router> routes;
};

TEST_F(SurfaceRoutes, CommandIsPublishedWithItsNormalisedAddress) {
  surface_events();
  auto open = hub.send_json("POST", "/api/threads/" + thread + "/surface",
                            R"({"kind":"browser","action":"open","url":" localhost:5173/app "})");
  EXPECT_EQ(open.status, 200u);
  EXPECT_EQ(open.body, R"({"ok":true})");
  auto back = hub.send_json("POST", "/api/threads/" + thread + "/surface", R"({"kind":"browser","action":"back"})");
  EXPECT_EQ(back.status, 200u);
  EXPECT_EQ(surface_events(), (std::vector<std::string>{
                                  thread + R"( {"kind":"browser","action":"open","url":"http://localhost:5173/app"})",
                                  thread + R"( {"kind":"browser","action":"back"})"}));
}

TEST_F(SurfaceRoutes, CommandRefusalsPublishNothing) {
  surface_events();
  auto gone = hub.send_json("POST", "/api/threads/nope/surface", R"({"kind":"browser","action":"back"})");
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(gone.body, R"({"error":"갈래가 없어졌어요. 목록을 새로 고쳐 주세요"})");
  auto ftp = hub.send_json("POST", "/api/threads/" + thread + "/surface",
                           R"({"kind":"browser","action":"open","url":"ftp://x"})");
  EXPECT_EQ(ftp.status, 400u);
  EXPECT_EQ(ftp.body, R"({"error":"http·https 주소만 엽니다: ftp://x"})");
  auto tab = hub.send_json("POST", "/api/threads/" + thread + "/surface", R"({"kind":"tab","action":"back"})");
  EXPECT_EQ(tab.status, 422u);
  auto no_token = hub.call("POST", "/api/threads/" + thread + "/surface", R"({"kind":"browser","action":"back"})",
                           {{"content-type", "application/json"}}, false);
  EXPECT_EQ(no_token.status, 401u);
  EXPECT_TRUE(surface_events().empty());
}

TEST_F(SurfaceRoutes, QuestionAnsweredByTheReplyOfItsRequestId) {
  surface_events();
  auto answer = ask(R"({"kind":"browser_act","act":{"op":"tab_new","url":"example.com"}})");
  auto published = published_question();
  ASSERT_EQ(published.size(), 1u);
  std::string request_id = published[0].substr(0, published[0].find(' '));
  EXPECT_EQ(request_id.size(), 36u);
  EXPECT_EQ(published[0], request_id + " " + thread +
                              R"( {"kind":"browser_act","act":{"op":"tab_new","url":"https://example.com"}})");
  EXPECT_FALSE(*answer);

  auto reply = hub.send_json("POST", "/api/surface/replies/" + request_id, R"([{"title":"탭"},2,null])");
  EXPECT_EQ(reply.status, 200u);
  ASSERT_TRUE(hub.drive([&] { return answer->has_value(); }));
  EXPECT_EQ((*answer)->status, 200u);
  EXPECT_EQ((*answer)->body.bytes(), R"([{"title":"탭"},2,null])");
  EXPECT_EQ(hub.state.questions->size(), 0u);
}

TEST_F(SurfaceRoutes, QuestionNobodyAnswersTimesOutAndALateReplyFindsNothing) {
  surface_events();
  const std::size_t sleepers_before = hub.clock->sleepers();
  auto answer = ask(R"({"kind":"browser","ask":"status"})");
  auto published = published_question();
  ASSERT_EQ(published.size(), 1u);
  std::string request_id = published[0].substr(0, published[0].find(' '));

  // The wait has begun once the question sleeps on the clock.
  ASSERT_TRUE(hub.drive([&] { return hub.clock->sleepers() > sleepers_before; }));
  hub.clock->advance(kSurfaceAnswerWait.count() - 1);
  hub.settle();
  EXPECT_FALSE(*answer);
  hub.clock->advance(1);
  ASSERT_TRUE(hub.drive([&] { return answer->has_value(); }));
  EXPECT_EQ((*answer)->status, 504u);
  EXPECT_EQ((*answer)->body.bytes(),
            R"({"error":"데스크톱 앱이 답하지 않아요. 앱이 켜져 있고 허브에 붙어 있는지 확인해 주세요"})");
  auto late = hub.send_json("POST", "/api/surface/replies/" + request_id, "1");
  EXPECT_EQ(late.status, 404u);
}

TEST_F(SurfaceRoutes, QuestionRefusalsLeaveNoEntry) {
  surface_events();
  auto gone = ask(R"({"kind":"browser","ask":"text"})", "nope");
  ASSERT_TRUE(hub.drive([&] { return gone->has_value(); }));
  EXPECT_EQ((*gone)->status, 404u);
  auto click = ask(R"({"kind":"browser_act","act":{"op":"click","x":3}})");
  ASSERT_TRUE(hub.drive([&] { return click->has_value(); }));
  EXPECT_EQ((*click)->status, 400u);
  EXPECT_EQ((*click)->body.bytes(), R"({"error":"겨눌 곳이 없습니다 — 선택자·글·좌표 중 하나를 주세요"})");
  auto wait = ask(R"({"kind":"browser_act","act":{"op":"wait","ms":12001}})");
  ASSERT_TRUE(hub.drive([&] { return wait->has_value(); }));
  EXPECT_EQ((*wait)->status, 400u);
  EXPECT_EQ(hub.state.questions->size(), 0u);
  EXPECT_TRUE(surface_events().empty());
}

}  // namespace
}  // namespace tavrel::adapters::http_surface
