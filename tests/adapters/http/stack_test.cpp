#include "adapters/http/stack.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "adapters/http/coding.hpp"
#include "adapters/http/sse.hpp"
#include "adapters/http/test_util.hpp"

namespace tavrel::adapters::http {
namespace {

using tavrel::testing::header_or;
using tavrel::testing::make_request;

struct Fixture {
  boost::asio::io_context io;  // outlives every answer (streams hold its executor)
  std::vector<std::string> guard_saw;
  std::optional<bool> body_too_large;
  std::unique_ptr<Stack> stack;

  Fixture() {
    Router router;
    router.add("GET", "/api/small", [](Request&, const PathParams&) -> boost::asio::awaitable<Response> {
      co_return json_answer(200, "\"" + std::string(29, 'a') + "\"");  // 31 bytes
    });
    router.add("GET", "/api/big", [](Request&, const PathParams&) -> boost::asio::awaitable<Response> {
      co_return json_answer(200, "[" + std::string(200, '1') + "]");
    });
    router.add("POST", "/api/big", [this](Request& r, const PathParams&) -> boost::asio::awaitable<Response> {
      body_too_large = r.body_too_large();
      co_return empty_answer(204);
    });
    router.add("GET", "/api/events", [](Request&, const PathParams&) -> boost::asio::awaitable<Response> {
      auto stream = std::make_shared<EventStream>(co_await boost::asio::this_coro::executor);
      co_return sse_answer(stream, std::chrono::milliseconds(50'000), "keep-alive");
    });
    Guard guard = [this](Request& r, const Next& next) -> boost::asio::awaitable<Response> {
      guard_saw.push_back(r.method + " " + r.path);
      return next(r);
    };
    stack = std::make_unique<Stack>(std::move(router), CorsPolicy::parse(std::string_view("https://app.example")),
                                    guard);
  }

  Response serve(Request req) {
    std::optional<Response> out;
    boost::asio::co_spawn(io, stack->serve(req), [&](std::exception_ptr e, Response r) {
      if (e) std::rethrow_exception(e);
      out = std::move(r);
    });
    io.restart();
    io.run();
    return std::move(*out);
  }
};

TEST(Stack, HeadKeepsTheHeadersAndDropsTheBody) {
  Fixture f;
  Response res = f.serve(make_request("HEAD", "/api/big"));
  EXPECT_EQ(res.status, 200u);
  EXPECT_TRUE(res.body.bytes().empty());
  EXPECT_EQ(header_or(res, "content-length"), "202");
  EXPECT_EQ(header_or(res, "content-type"), "application/json");
}

TEST(Stack, OptionsIsAnsweredByCorsBeforeTheGuardForAnyPath) {
  Fixture f;
  for (std::string path : {"/api/big", "/nowhere"}) {
    Response res = f.serve(make_request("OPTIONS", path, {{"origin", "https://app.example"}}));
    EXPECT_EQ(res.status, 200u) << path;
    EXPECT_EQ(header_or(res, "access-control-allow-origin"), "https://app.example");
  }
  EXPECT_TRUE(f.guard_saw.empty());
}

TEST(Stack, DefaultAnswersPassTheLayers) {
  Fixture f;
  Response missing = f.serve(make_request("GET", "/api/big/", {{"origin", "https://app.example"}}));
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(header_or(missing, "access-control-allow-origin"), "https://app.example");
  Response wrong = f.serve(make_request("PUT", "/api/big", {{"origin", "https://app.example"}}));
  EXPECT_EQ(wrong.status, 405u);
  EXPECT_EQ(header_or(wrong, "allow"), "GET,HEAD,POST");
  EXPECT_EQ(header_or(wrong, "access-control-allow-origin"), "https://app.example");
  EXPECT_EQ(f.guard_saw, (std::vector<std::string>{"GET /api/big/", "PUT /api/big"}));
}

TEST(Stack, CompressesBySizeButNeverTheEventStream) {
  Fixture f;
  Response small = f.serve(make_request("GET", "/api/small", {{"accept-encoding", "gzip"}}));
  EXPECT_EQ(small.body.bytes().size(), 31u);
  EXPECT_FALSE(small.headers.has("content-encoding"));

  Response big = f.serve(make_request("GET", "/api/big", {{"accept-encoding", "gzip"}, {"accept-encoding", "zstd"}}));
  EXPECT_EQ(header_or(big, "content-encoding"), "zstd");
  EXPECT_EQ(decompress(Coding::zstd, big.body.bytes()), "[" + std::string(200, '1') + "]");

  Response events = f.serve(make_request("GET", "/api/events", {{"accept-encoding", "gzip, zstd"}}));
  ASSERT_TRUE(events.body.is_stream());
  EXPECT_FALSE(events.headers.has("content-encoding"));
  EXPECT_EQ(events.body.stream()->encoder, nullptr);
  EXPECT_EQ(header_or(events, "content-type"), "text/event-stream");
  events.body.stream()->source->close();
}

TEST(Stack, TheBodyLimitIsTwentySixMebibytes) {
  Fixture f;
  f.serve(make_request("POST", "/api/big", {}, std::string(kBodyLimit, 'a')));
  EXPECT_EQ(f.body_too_large, false);
  f.serve(make_request("POST", "/api/big", {}, std::string(kBodyLimit + 1, 'a')));
  EXPECT_EQ(f.body_too_large, true);
  Request cut = make_request("POST", "/api/big", {}, "abc");
  cut.body_over_limit = true;  // the server stopped reading it
  f.serve(std::move(cut));
  EXPECT_EQ(f.body_too_large, true);
}

// A body is read only for a route that takes one: every other answer is the same without it, so a body sent
// there is left unread (and holds nothing of the body budget).
TEST(Stack, OnlyARouteWhoseMethodCarriesABodyTakesOne) {
  Fixture f;
  const std::vector<std::pair<std::string, bool>> table = {
      {"POST /api/big", true},      {"PUT /api/big", false},      {"GET /api/big", false},
      {"HEAD /api/big", false},     {"DELETE /api/big", false},   {"OPTIONS /api/big", false},
      {"POST /api/small", false},   {"POST /api/none", false},    {"PATCH /api/big/x", false},
  };
  for (const auto& [line, takes] : table) {
    const auto space = line.find(' ');
    EXPECT_EQ(f.stack->takes_body(make_request(line.substr(0, space), line.substr(space + 1))), takes) << line;
  }
}

}  // namespace
}  // namespace tavrel::adapters::http
