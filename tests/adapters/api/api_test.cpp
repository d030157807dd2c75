#include "adapters/api/api.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "adapters/api/guard.hpp"
#include "adapters/http/own_user.hpp"
#include "adapters/http/test_util.hpp"
#include "support/async/async_clock.hpp"

namespace probe {
struct Inner {
  double lat = 0;
};
struct Body {
  std::string text;
  std::optional<Inner> location;
};
struct Query {
  std::optional<std::uint32_t> limit;
  std::optional<std::string> q;
};
}  // namespace probe

template <>
struct tavrel::json::Describe<probe::Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::tuple{json::field("lat", &probe::Inner::lat)};
};
template <>
struct tavrel::json::Describe<probe::Body> {
  static constexpr std::string_view name = "Body";
  static constexpr auto fields =
      std::tuple{json::field("text", &probe::Body::text), json::field("location", &probe::Body::location)};
};
template <>
struct tavrel::json::Describe<probe::Query> {
  static constexpr std::string_view name = "Query";
  static constexpr auto fields =
      std::tuple{json::field("limit", &probe::Query::limit), json::field("q", &probe::Query::q)};
};

namespace tavrel::adapters::http_api {
namespace {

using tavrel::testing::header_or;
using tavrel::testing::make_request;
using tavrel::testing::run_coro;

class FixedClock final : public Clock {
 public:
  std::int64_t now_ms() const override { return 1'700'000'000'123; }
};

TEST(JsonError, IsOneCompactObjectWithTheText) {
  struct Case {
    std::string text;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"", R"({"error":""})"},
      {"토큰이 필요해요", R"({"error":"토큰이 필요해요"})"},
      {"a\"b\\c\nd", R"({"error":"a\"b\\c\nd"})"},
  };
  for (const auto& c : cases) {
    auto res = json_error(401, c.text);
    EXPECT_EQ(res.status, 401u);
    EXPECT_EQ(res.body.bytes(), c.body);
    EXPECT_EQ(header_or(res, "content-type"), "application/json");
  }
  EXPECT_EQ(error_answer(Error::too_many("줄이 꽉 찼습니다(50개)")).status, 429u);
  EXPECT_EQ(error_answer(Error::internal("db", "secret detail")).body.bytes(), R"({"error":"db"})");
}

TEST(Readers, RefuseUnreadableBodiesInOrderWithPlainTexts) {
  struct Case {
    std::string name;
    std::optional<std::string> content_type;
    std::string body;
    unsigned status;
    std::string starts;
  };
  const std::vector<Case> cases = {
      {"no content type", std::nullopt, R"({"text":"x"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"text content type", "text/plain", R"({"text":"x"})", 415, "Expected request"},
      {"not JSON", "application/json", "{\"text\":", 400, "Failed to parse the request body as JSON: "},
      {"wrong shape", "application/json", "{}", 422,
       "Failed to deserialize the JSON body into the target type: missing field `text` at line 1 column 2"},
      {"nested value", "application/json; charset=utf-8", R"({"text":"x","location":{"lat":"a"}})", 422,
       "Failed to deserialize the JSON body into the target type: location.lat: invalid type: string \"a\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = make_request("POST", "/x", {}, c.body);
    if (c.content_type) req.headers.add("content-type", *c.content_type);
    auto read = read_json<probe::Body>(req);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().status, c.status);
    EXPECT_EQ(header_or(read.error(), "content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(std::string(read.error().body.bytes()).substr(0, c.starts.size()), c.starts);
  }

  auto good = make_request("POST", "/x", {{"content-type", "application/vnd.api+json"}}, R"({"text":"hi"})");
  ASSERT_TRUE(read_json<probe::Body>(good));
  EXPECT_EQ(read_json<probe::Body>(good)->text, "hi");
}

TEST(Readers, BodyOverTheLimitIs413BeforeParsing) {
  auto req = make_request("POST", "/x", {{"content-type", "application/json"}}, "not even json");
  req.body_limit = 5;
  auto read = read_json<probe::Body>(req);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().status, 413u);
  EXPECT_EQ(read.error().body.bytes(), "Failed to buffer the request body: length limit exceeded");
}

TEST(Readers, QueryRefusalNamesTheReason) {
  auto ok = read_query<probe::Query>(make_request("GET", "/x?limit=%2B20&q=a+b&other=1"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->limit, 20u);
  EXPECT_EQ(ok->q, "a b");
  auto twice = read_query<probe::Query>(make_request("GET", "/x?limit=5&limit=6"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().status, 400u);
  EXPECT_EQ(twice.error().body.bytes(), "Failed to deserialize query string: duplicate field `limit`");
}

TEST(Health, AnswersSortedKeysWithoutAToken) {
  ApiState state(std::make_shared<FixedClock>());
  state.hub_token = "s3cret-token";
  state.engine_name = "demo";
  auto req = make_request("GET", "/api/health");
  auto res = run_coro(health(state, req, {}));
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body.bytes(),
            R"({"auth":true,"engine":"demo","now_ms":1700000000123,"ok":true,"version":"0.1.0"})");
  state.hub_token.reset();
  EXPECT_EQ(std::string(run_coro(health(state, req, {})).body.bytes()).substr(0, 14), R"({"auth":false,)");
}

class ProfileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("tavrel-profile-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path write(const std::string& text) {
    auto p = dir / "profile.json";
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::filesystem::path dir;
};

TEST_F(ProfileFiles, ProfileRouteChecksTheTokenFirst) {
  ApiState state(std::make_shared<tavrel::async::SystemClock>());
  state.hub_token = "hub-token-0123456789";
  state.profile_file = write(R"({"name":"민지"})");
  auto refused = make_request("GET", "/api/profile");
  auto no = run_coro(profile(state, refused, {}));
  EXPECT_EQ(no.status, 401u);
  EXPECT_EQ(no.body.bytes(), R"({"error":"토큰이 필요해요"})");

  auto allowed = make_request("GET", "/api/profile", {{"authorization", "Bearer hub-token-0123456789"}});
  auto yes = run_coro(profile(state, allowed, {}));
  EXPECT_EQ(yes.status, 200u);
  EXPECT_EQ(yes.body.bytes(), R"({"name":"민지","bot":{"name":"클로드"}})");
}

TEST(Router, HealthThroughTheWholeStack) {
  ApiState state(std::make_shared<FixedClock>());
  state.engine_name = "demo";
  auto service = build_router(state);
  boost::asio::io_context io;
  auto serve = [&](http::Request req) {
    std::optional<http::Response> out;
    boost::asio::co_spawn(io, service->serve(req), [&](std::exception_ptr e, http::Response r) {
      if (e) std::rethrow_exception(e);
      out = std::move(r);
    });
    io.restart();
    io.run();
    return std::move(*out);
  };
  auto head = serve(make_request("HEAD", "/api/health"));
  EXPECT_EQ(head.status, 200u);
  EXPECT_TRUE(head.body.bytes().empty());
  auto get = serve(make_request("GET", "/api/health"));
  EXPECT_EQ(header_or(head, "content-length"), std::to_string(get.body.bytes().size()));
  EXPECT_EQ(header_or(head, "content-type"), "application/json");
  EXPECT_EQ(serve(make_request("POST", "/api/health")).status, 405u);
  EXPECT_EQ(serve(make_request("GET", "/api/health/")).status, 404u);
  // The internal header never reaches a handler from outside.
  auto spoofed = make_request("GET", "/api/health", {{"x-tavrel-hq-ops", "guess"}});
  auto guard = access_guard(std::make_shared<const ApiState>(state));
  bool saw_header = true;
  http::Next next = [&](http::Request& r) -> boost::asio::awaitable<http::Response> {
    saw_header = r.headers.has("x-tavrel-hq-ops");
    co_return http::empty_answer(204);
  };
  run_coro(guard(spoofed, next));
  EXPECT_FALSE(saw_header);
}

// The table's order decides which route of two matching ones wins and the order of an `Allow` header.
TEST(Router, RegistersThePathsInTheTablesOrder) {
  ApiState state(std::make_shared<tavrel::async::SystemClock>());
  const auto entries = api_routes(std::make_shared<const ApiState>(state)).entries();
  std::vector<std::string> paths;
  for (const auto& e : entries) {
    if (std::find(paths.begin(), paths.end(), e.pattern) == paths.end()) paths.push_back(e.pattern);
  }
  EXPECT_EQ(paths.size(), 75u);
  EXPECT_EQ(entries.size(), 91u);
  auto at = [&](std::string_view p) { return std::find(paths.begin(), paths.end(), p) - paths.begin(); };
  auto method_at = [&](std::string_view m, std::string_view p) {
    return std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.method == m && e.pattern == p; }) -
           entries.begin();
  };
  const std::pair<std::string_view, std::string_view> before[] = {
      {"/api/events", "/api/usage"},
      {"/api/limits", "/api/calendar"},
      {"/api/screen/key", "/api/fleet/ws"},
      {"/api/fleet/call", "/api/fleet/cordon"},
      {"/api/fleet/cordon", "/api/fleet/claim"},
      {"/api/fleet/label", "/api/fleet/nodes/{node}"},
      {"/api/fleet/nodes/{node}", "/api/fleet/drain"},
      {"/api/fleet/desired/{node}", "/api/adb-port"},
      {"/api/adb-port", "/api/term"},
      {"/api/term/{id}/ws", "/api/console/me"},
  };
  for (const auto& [first, second] : before) EXPECT_LT(at(first), at(second)) << first << " before " << second;
  EXPECT_LT(method_at("GET", "/api/fleet/nodes/{node}"), method_at("DELETE", "/api/fleet/nodes/{node}"));
  EXPECT_EQ(at("/api/console/audit"), 74);
  const auto wrong = api_routes(std::make_shared<const ApiState>(state)).find("PUT", "/api/fleet/nodes/x");
  EXPECT_EQ(wrong.kind, http::Router::Lookup::Kind::no_method);
  EXPECT_EQ(wrong.allow, "GET,HEAD,DELETE");
}

// A caller that goes away leaves a write route to the hub, which runs it to its end, unless the route waits for
// something before it writes (the fleet call, the claim, the surface question) or keeps the send's own rule; a read
// or a stream never outlives its caller.
TEST(Router, EveryWriteRouteButTheLetGoOnesIsTheHubsToFinishAndNoReadIs) {
  ApiState state(std::make_shared<tavrel::async::SystemClock>());
  const auto entries = api_routes(std::make_shared<const ApiState>(state)).entries();
  const std::set<std::pair<std::string, std::string>> let_go = {
      {"POST", "/api/threads"},
      {"POST", "/api/threads/{id}/messages"},
      {"POST", "/api/threads/{id}/surface/query"},
      {"POST", "/api/fleet/call"},
      {"POST", "/api/fleet/claim"},
  };
  const std::set<std::string> writes = {"POST", "PUT", "PATCH", "DELETE"};
  std::set<std::pair<std::string, std::string>> found;
  for (const auto& e : entries) {
    const std::string route = e.method + " " + e.pattern;
    if (let_go.contains({e.method, e.pattern})) {
      found.insert({e.method, e.pattern});
      EXPECT_FALSE(e.finishes) << route << " is let go with its caller, yet the hub finishes it";
    } else if (writes.contains(e.method)) {
      EXPECT_TRUE(e.finishes) << route << " is a write route the hub must finish, yet a caller's going cancels it";
    } else {
      EXPECT_FALSE(e.finishes) << route << " only reads, yet the hub finishes it without its caller";
    }
  }
  for (const auto& [method, pattern] : let_go) {
    EXPECT_TRUE(found.contains({method, pattern}))
        << method << " " << pattern << " is let go but is no route of the table";
  }
}

TEST(AccessGuard, WithoutATokenOnlyTheLocalOwnerIsServed) {
  ApiState state(std::make_shared<tavrel::async::SystemClock>());  // no hub token
  auto guard = access_guard(std::make_shared<const ApiState>(state));
  struct Case {
    const char* what;
    const char* path;
    std::string peer;
    std::vector<std::pair<std::string, std::string>> headers;
    bool served;
    std::optional<std::uint32_t> peer_uid;  // who owns the peer's socket
  };
  const std::uint32_t own = tavrel::testing::own_uid();
  const std::uint32_t other_user = own + 1;
  const std::vector<Case> cases = {
      {"loopback v4", "/api/threads", "127.0.0.1", {{"host", "127.0.0.1:8788"}}, true, own},
      // Another user of this machine is not its owner, whatever it names; nor is a peer whose owner is unknown.
      {"another user, v4", "/api/threads", "127.0.0.1", {{"host", "127.0.0.1:8788"}}, false, other_user},
      {"another user, v6", "/api/threads", "::1", {{"host", "[::1]:8788"}}, false, other_user},
      {"another user, mapped v4", "/api/threads", "::ffff:127.0.0.1", {{"host", "localhost"}}, false, other_user},
      {"root is not the owner of another user's hub", "/api/threads", "127.0.0.1", {{"host", "localhost"}},
       own == 0, 0},
      {"owner not known", "/api/threads", "127.0.0.1", {{"host", "localhost"}}, false, std::nullopt},
      {"health stays open to another user", "/api/health", "127.0.0.1", {{"host", "localhost"}}, true, other_user},
      {"localhost name", "/api/threads", "127.0.0.1", {{"host", "LOCALHOST:8788"}}, true, own},
      {"loopback v6", "/api/threads", "::1", {{"host", "[::1]:8788"}}, true, own},
      {"mapped v4 peer", "/api/threads", "::ffff:127.0.0.1", {{"host", "localhost"}}, true, own},
      {"other peer", "/api/threads", "192.168.0.7", {{"host", "127.0.0.1:8788"}}, false, own},
      {"other host", "/api/threads", "127.0.0.1", {{"host", "hub.example.com"}}, false, own},
      {"no host", "/api/threads", "127.0.0.1", {}, false, own},
      {"host that only starts like loopback", "/api/threads", "127.0.0.1", {{"host", "localhost.evil.com"}}, false, own},
      {"through the tunnel", "/api/threads", "127.0.0.1", {{"host", "localhost"}, {"cf-connecting-ip", "1.2.3.4"}},
       false, own},
      {"through a proxy (Forwarded)", "/api/threads", "127.0.0.1",
       {{"host", "localhost"}, {"forwarded", "for=192.0.2.60"}}, false, own},
      {"through a proxy (X-Forwarded-For)", "/api/threads", "127.0.0.1",
       {{"host", "localhost"}, {"x-forwarded-for", "127.0.0.1"}}, false, own},
      {"unknown peer", "/api/threads", "", {{"host", "localhost"}}, false, own},
      {"health stays open", "/api/health", "192.168.0.7", {{"host", "hub.example.com"}}, true, own},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.method = "GET";
    req.path = c.path;
    req.peer = c.peer;
    tavrel::testing::peer_owned_by(req, c.peer_uid);
    for (const auto& [k, v] : c.headers) req.headers.add(k, v);
    bool reached = false;
    http::Next next = [&](http::Request&) -> boost::asio::awaitable<http::Response> {
      reached = true;
      co_return http::empty_answer(204);
    };
    auto answer = run_coro(guard(req, next));
    EXPECT_EQ(reached, c.served) << c.what;
    if (!c.served) {
      EXPECT_EQ(answer.status, 401u) << c.what;
      EXPECT_EQ(answer.body.bytes(), R"({"error":"토큰이 필요해요"})") << c.what;
    }
    // A route that takes a body gives the same answer from the head, before any of the body is read.
    if (std::string_view(c.path) == "/api/health") continue;
    const auto early = head_check(std::make_shared<const ApiState>(state), HeadRule::hub_token)(req);
    EXPECT_EQ(!early, c.served) << c.what;
    if (early) {
      EXPECT_EQ(early->status, answer.status) << c.what;
      EXPECT_EQ(early->body.bytes(), answer.body.bytes()) << c.what;
    }
  }

  // With a token the guard leaves the decision to each route's token check.
  state.hub_token = "hub-token-0123456789";
  auto guarded = access_guard(std::make_shared<const ApiState>(state));
  http::Request remote;
  remote.method = "GET";
  remote.path = "/api/threads";
  remote.peer = "192.168.0.7";
  bool reached = false;
  http::Next next = [&](http::Request&) -> boost::asio::awaitable<http::Response> {
    reached = true;
    co_return http::empty_answer(204);
  };
  run_coro(guarded(remote, next));
  EXPECT_TRUE(reached);
}

// A page in the owner's browser can send simple requests (a form, an upload) to a tokenless hub without a
// preflight; only the allowed origins and the hub's own pages are served.
TEST(AccessGuard, WithoutATokenPagesOfForeignOriginsAreRefused) {
  struct Case {
    const char* what;
    const char* path;
    std::optional<std::string> origin;
    std::optional<std::string> token;
    unsigned status;  // 0: served
  };
  const std::vector<Case> cases = {
      {"no origin", "/api/threads", std::nullopt, std::nullopt, 0},
      {"the hub's own page", "/api/threads", "http://127.0.0.1:8788", std::nullopt, 0},
      {"the hub's own page, other case", "/api/threads", "HTTP://127.0.0.1:8788", std::nullopt, 0},
      {"a configured origin", "/api/threads", "https://app.example", std::nullopt, 0},
      {"a foreign page", "/api/threads", "https://evil.example", std::nullopt, 403},
      {"an opaque origin", "/api/threads", "null", std::nullopt, 403},
      {"another port of this machine", "/api/threads", "http://127.0.0.1:9999", std::nullopt, 403},
      {"the own address as a prefix only", "/api/threads", "http://127.0.0.1:8788.evil.example", std::nullopt, 403},
      {"health stays open", "/api/health", "https://evil.example", std::nullopt, 0},
      {"with a hub token the route decides", "/api/threads", "https://evil.example", "hub-token-0123456789", 0},
  };
  for (const auto& c : cases) {
    ApiState state(std::make_shared<tavrel::async::SystemClock>());
    state.hub_token = c.token;
    auto guard = access_guard(std::make_shared<const ApiState>(state), http::CorsPolicy::parse("https://app.example"));
    http::Request req;
    req.method = "POST";
    req.path = c.path;
    req.peer = "127.0.0.1";
    tavrel::testing::from_own_user(req);
    req.headers.add("host", "127.0.0.1:8788");
    if (c.origin) req.headers.add("origin", *c.origin);
    bool reached = false;
    http::Next next = [&](http::Request&) -> boost::asio::awaitable<http::Response> {
      reached = true;
      co_return http::empty_answer(204);
    };
    auto answer = run_coro(guard(req, next));
    EXPECT_EQ(reached, c.status == 0) << c.what;
    if (c.status != 0) {
      EXPECT_EQ(answer.status, c.status) << c.what;
      EXPECT_EQ(answer.body.bytes(), R"({"error":"다른 출처의 페이지에서 온 요청은 받지 않아요"})") << c.what;
    }
  }
}

}  // namespace
}  // namespace tavrel::adapters::http_api
