#include "adapters/http/router.hpp"

#include <gtest/gtest.h>

#include "adapters/http/test_util.hpp"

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

}  // namespace
}  // namespace tavrel::adapters::http
