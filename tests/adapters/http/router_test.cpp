#include "adapters/http/router.hpp"

#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "adapters/http/test_util.hpp"
#include "app/fakes/gate.hpp"
#include "support/async/task.hpp"

namespace tavrel::adapters::http {
namespace {

using tavrel::testing::make_request;
using tavrel::testing::run_coro;

// A handler that answers its own name and the path values it got, so a test sees which route ran.
Handler tagged(std::string tag) {
  return [tag](Request&, const PathParams& p) -> boost::asio::awaitable<Response> {
    std::string body = tag;
    for (std::string_view name : {"id", "qid"}) {
      if (!p.get(name).empty()) body += " " + std::string(name) + "=" + std::string(p.get(name));
    }
    co_return text_answer(200, body);
  };
}

Router sample_router() {
  Router r;
  r.add("GET", "/api/threads", tagged("list"));
  r.add("POST", "/api/threads", tagged("create"));
  r.add("DELETE", "/api/threads/{id}", tagged("delete"));
  r.add("GET", "/api/threads/{id}/messages", tagged("messages"));
  r.add("POST", "/api/threads/{id}/messages", tagged("post"));
  r.add("DELETE", "/api/threads/{id}/queue/{qid}", tagged("unqueue"));
  r.add("GET", "/api/term/events", tagged("term-events"));
  r.add("PATCH", "/api/term/{id}", tagged("rename"));
  r.add("DELETE", "/api/term/{id}", tagged("close"));
  r.add("POST", "/api/screen/click", tagged("click"));
  return r;
}

struct Case {
  std::string method;
  std::string path;
  unsigned status;
  std::string body;   // for 200
  std::string allow;  // for 405
};

TEST(Router, RoutesByMethodAndPathWithParametersAndDefaultAnswers) {
  const Router router = sample_router();
  const std::vector<Case> cases = {
      {"GET", "/api/threads", 200, "list", ""},
      {"POST", "/api/threads", 200, "create", ""},
      {"HEAD", "/api/threads", 200, "list", ""},  // HEAD runs the GET handler
      {"PUT", "/api/threads", 405, "", "GET,HEAD,POST"},
      {"GET", "/api/threads/", 404, "", ""},  // a trailing slash is another path
      {"GET", "/api/threads/t1/messages", 200, "messages id=t1", ""},
      {"POST", "/api/threads/t1/messages", 200, "post id=t1", ""},
      {"DELETE", "/api/threads/t1/queue/q9", 200, "unqueue id=t1 qid=q9", ""},
      {"GET", "/api/threads//messages", 404, "", ""},  // a parameter is one non-empty segment
      {"GET", "/api/threads/a%20b%2Fc/messages", 200, "messages id=a b/c", ""},
      {"GET", "/api/threads/t1/messages/more", 404, "", ""},
      {"DELETE", "/api/threads/t1", 200, "delete id=t1", ""},
      {"GET", "/api/threads/t1", 405, "", "DELETE"},
      {"GET", "/api/term/events", 200, "term-events", ""},
      {"PATCH", "/api/term/events", 405, "", "GET,HEAD"},  // the fixed path wins over {id}
      {"PATCH", "/api/term/x1", 200, "rename id=x1", ""},
      {"HEAD", "/api/screen/click", 405, "", "POST"},
      {"GET", "/API/threads", 404, "", ""},
      {"GET", "/", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto req = make_request(c.method, c.path);
    Response res = run_coro(router.dispatch(req));
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res.body.bytes(), c.body);
    } else {
      EXPECT_TRUE(res.body.bytes().empty());
      EXPECT_EQ(tavrel::testing::header_or(res, "allow", ""), c.allow);
    }
  }
}

TEST(Router, RefusesAPathValueThatIsNotUtf8BeforeTheHandler) {
  const Router router = sample_router();
  auto req = make_request("GET", "/api/threads/%FF/messages");
  Response res = run_coro(router.dispatch(req));
  EXPECT_EQ(res.status, 400u);
  EXPECT_EQ(tavrel::testing::header_or(res, "content-type"), "text/plain; charset=utf-8");
}

// ---- a caller that goes away ----

// A route whose handler writes twice with a wait between (the wait a gate), the second write echoing the body it
// read after the wait; and a caller that sends it and goes away while the handler waits.
struct TwoWrites {
  bool first = false;
  std::optional<std::string> second;
  tavrel::testing::Gate gate;

  Handler handler() {
    return [this](Request& request, const PathParams&) -> boost::asio::awaitable<Response> {
      first = true;
      co_await gate.wait();
      second = request.body;
      co_return text_answer(200, request.body);
    };
  }
};

void run_until(boost::asio::io_context& io, const std::function<bool()>& done) {
  for (int i = 0; i < 10'000 && !done(); ++i) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(done());
}

TEST(Router, ACallerGoneLeavesAWriteRouteToFinishAndLetsEveryOtherRouteGo) {
  struct GoneCase {
    std::string method;
    CallerGone gone;
    bool finishes;
  };
  const std::vector<GoneCase> cases = {
      {"POST", CallerGone::by_method, true},   {"PUT", CallerGone::by_method, true},
      {"PATCH", CallerGone::by_method, true},  {"DELETE", CallerGone::by_method, true},
      {"GET", CallerGone::by_method, false},   {"POST", CallerGone::let_go, false},
      {"DELETE", CallerGone::let_go, false},   {"GET", CallerGone::finish, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (c.gone == CallerGone::let_go ? " let go" : c.gone == CallerGone::finish ? " finish" : ""));
    boost::asio::io_context io;
    TwoWrites route;
    Router router;
    router.add(c.method, "/w/{id}", route.handler(), {}, c.gone);
    ASSERT_EQ(router.entries().size(), 1u);
    EXPECT_EQ(router.entries()[0].finishes, c.finishes);

    // The caller's request goes with the caller: the handler that goes on reads its own copy.
    auto request = std::make_unique<Request>(make_request(c.method, "/w/1", {}, "the body"));
    auto answer = std::make_shared<std::optional<Response>>();
    const async::Task caller = async::Task::spawn(
        io.get_executor(),
        [&router, req = request.get(), answer]() -> boost::asio::awaitable<void> {
          answer->emplace(co_await router.dispatch(*req));
        },
        "caller");
    run_until(io, [&] { return route.first; });
    caller.abort();
    run_until(io, [&] { return caller.finished(); });
    request.reset();
    route.gate.fire();
    run_until(io, [&] { return async::loop_tasks(io).running() == 0; });

    EXPECT_FALSE(answer->has_value());
    if (c.finishes) {
      EXPECT_EQ(route.second, std::optional<std::string>("the body"));
    } else {
      EXPECT_FALSE(route.second);
    }
  }
}

TEST(Router, AFinishingHandlerAnswersACallerThatStaysAndStopsWithTheLoop) {
  boost::asio::io_context io;
  TwoWrites route;
  Router router;
  router.add("POST", "/w", route.handler());

  // A caller that stays has the answer, and its request keeps its body.
  auto request = make_request("POST", "/w", {}, "kept");
  auto answer = std::make_shared<std::optional<Response>>();
  const async::Task caller = async::Task::spawn(
      io.get_executor(),
      [&router, &request, answer]() -> boost::asio::awaitable<void> { answer->emplace(co_await router.dispatch(request)); },
      "caller");
  run_until(io, [&] { return route.first; });
  route.gate.fire();
  run_until(io, [&] { return caller.finished(); });
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ((*answer)->status, 200u);
  EXPECT_EQ((*answer)->body.bytes(), "kept");
  EXPECT_EQ(request.body, "kept");

  // The hub's stop ends a handler that still runs, as it ends every task of the loop (its caller too).
  TwoWrites stopped;
  Router second;
  second.add("PUT", "/w", stopped.handler());
  auto put = make_request("PUT", "/w", {}, "never");
  auto put_answer = std::make_shared<std::optional<Response>>();
  const async::Task put_caller = async::Task::spawn(
      io.get_executor(),
      [&second, &put, put_answer]() -> boost::asio::awaitable<void> { put_answer->emplace(co_await second.dispatch(put)); },
      "caller");
  run_until(io, [&] { return stopped.first; });
  auto& tasks = async::loop_tasks(io);
  tasks.abort_all();
  run_until(io, [&] { return tasks.running() == 0; });
  EXPECT_TRUE(put_caller.finished());
  EXPECT_FALSE(put_answer->has_value());
  EXPECT_FALSE(stopped.second);
}

}  // namespace
}  // namespace tavrel::adapters::http
