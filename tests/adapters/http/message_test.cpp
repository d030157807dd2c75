#include "adapters/http/message.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::adapters::http {
namespace {

TEST(RequestTarget, PathAndQueryOfEachForm) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"/api/threads?limit=5", "/api/threads", "limit=5"},
      {"/a?b?c", "/a", "b?c"},             // the first "?" ends the path
      {"/a?", "/a", ""},
      {"", "/", ""},
      {"?x=1", "/", "x=1"},                // no path: the root
      {"http://127.0.0.1:8788/api/health?x", "/api/health", "x"},
      {"https://hub.example", "/", ""},    // an authority alone is the root
      {"http://h?x=1", "/", "x=1"},        // no path, a query
      {"HTTP://h/p", "HTTP://h/p", ""},    // the scheme is matched as sent
      {"*", "*", ""},
  };
  for (const auto& c : cases) {
    Request req;
    split_target(c.target, req);
    EXPECT_EQ(std::pair(req.path, req.query), std::pair(std::string(c.path), std::string(c.query))) << c.target;
  }
  // An HTTP/2 :path has no absolute form: a scheme there is part of the path.
  Request h2;
  split_path_and_query("http://h/p?q", h2);
  EXPECT_EQ(std::pair(h2.path, h2.query), std::pair(std::string("http://h/p"), std::string("q")));
}

TEST(Http2Field, EachFieldGoesToItsPlace) {
  const std::vector<std::pair<std::string, std::string>> fields = {
      {":method", "POST"}, {":scheme", "https"}, {":authority", "127.0.0.1:8788"}, {":path", "/api/x?y=1"},
      {":protocol", "websocket"}, {"cookie", "a=1"}, {"accept", "*/*"}, {"cookie", "b=2"}, {"accept", "text/html"}};
  Request req;
  std::optional<std::string> authority;
  std::string cookies;
  for (const auto& [name, value] : fields) take_http2_field(name, value, req, authority, cookies);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(std::pair(req.path, req.query), std::pair(std::string("/api/x"), std::string("y=1")));
  EXPECT_EQ(authority.value_or(""), "127.0.0.1:8788");
  EXPECT_EQ(cookies, "a=1; b=2");
  EXPECT_FALSE(req.headers.get("cookie"));
  EXPECT_FALSE(req.headers.get(":scheme"));
  EXPECT_EQ(req.headers.get_all("accept"), (std::vector<std::string_view>{"*/*", "text/html"}));
}

}  // namespace
}  // namespace tavrel::adapters::http
