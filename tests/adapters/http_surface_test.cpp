#include "adapters/http_surface.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "adapters/http_api.hpp"
#include "adapters/http_test_util.hpp"
#include "support/async/runtime.hpp"

namespace tavrel::adapters::http_threads {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::make_request;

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
  http_api::ApiState state;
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
  http_api::ApiState state;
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
  Api api(http_api::ApiState{});
  auto r = api.call(io, post_json("/api/surface/replies/nobody", R"({"a":1})"));
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body.bytes(), R"({"error":"기다리는 물음이 없어요"})");
}

}  // namespace
}  // namespace tavrel::adapters::http_threads
