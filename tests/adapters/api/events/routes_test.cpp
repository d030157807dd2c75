#include "adapters/api/events/routes.hpp"

#include <gtest/gtest.h>

#include <map>

#include <boost/asio.hpp>

#include "adapters/api/api.hpp"
#include "adapters/events/stream.hpp"
#include "adapters/http/guard/held_credentials.hpp"
#include "adapters/http/identity_test_support.hpp"
#include "adapters/http/signed_tokens.hpp"
#include "adapters/http/test_util.hpp"
#include "support/async/async_clock.hpp"

namespace tavrel::adapters::http_events {
namespace {

namespace asio = boost::asio;
using tavrel::testing::header_or;
using tavrel::testing::make_request;

// A bus that answers a fixed replay and remembers what it was asked.
class RecordingBus final : public app::EventBus {
 public:
  void publish(domain::ChatEvent) override {}
  std::unique_ptr<app::BusReceiver<app::SharedEvent>> subscribe() override { return nullptr; }
  app::ReplayAnswer replay_since(std::optional<app::BusPosition> last) override {
    asked.push_back(last ? last->boot_id + "-" + std::to_string(last->seq) : "none");
    return app::ReplayAnswer{"B", nullptr, 0, std::nullopt, {}};
  }
  std::vector<std::string> asked;
};

TEST(EventsRoute, ReadsTheQueryThenTheTokenThenTheLastId) {
  asio::io_context io;
  auto bus = std::make_shared<RecordingBus>();
  http_api::ApiState state(std::make_shared<tavrel::async::SystemClock>());
  state.hub_token = "hub-token-for-events";
  state.events = bus;
  auto call = [&](http::Request req) {
    std::optional<http::Response> out;
    asio::co_spawn(io, events(state, req, {}), [&](std::exception_ptr e, http::Response r) {
      if (e) std::rethrow_exception(e);
      out = std::move(r);
    });
    io.restart();
    io.run();
    if (auto* s = out->body.stream(); s && s->source) s->source->close();
    io.restart();
    io.run();
    return std::move(*out);
  };

  auto bad_query = call(make_request("GET", "/api/events?thread=a&thread=b"));
  EXPECT_EQ(bad_query.status, 400u);
  EXPECT_EQ(bad_query.body.bytes(), "Failed to deserialize query string: duplicate field `thread`");

  auto refused = call(make_request("GET", "/api/events"));
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.body.bytes(), R"({"error":"토큰이 필요해요"})");
  EXPECT_TRUE(bus->asked.empty());

  const std::string auth = "Bearer hub-token-for-events";
  auto opened = call(make_request("GET", "/api/events?last=B-3", {{"authorization", auth}}));
  EXPECT_EQ(opened.status, 200u);
  EXPECT_EQ(header_or(opened, "content-type"), "text/event-stream");
  EXPECT_EQ(header_or(opened, "cache-control"), "no-cache");
  ASSERT_TRUE(opened.body.is_stream());
  EXPECT_EQ(opened.body.stream()->keep_alive, events::kKeepAlive);
  EXPECT_EQ(opened.body.stream()->keep_alive_chunk, ": keep-alive\n\n");

  call(make_request("GET", "/api/events?last=B-3", {{"authorization", auth}, {"last-event-id", ""}}));
  call(make_request("GET", "/api/events?last=B-3", {{"authorization", auth}, {"last-event-id", "B-\xff"}}));
  call(make_request("GET", "/api/events?last=junk", {{"authorization", auth}, {"last-event-id", " X-1-2 "}}));
  EXPECT_EQ(bus->asked, (std::vector<std::string>{"B-3", "none", "B-3", "X-1-2"}));
}

// A stream let in by a device token ends once that token no longer holds under the identity in force; one let in
// by the hub token, or by a token that still holds, stays. A console user's role never opens the chat's stream.
TEST(EventsRoute, AStreamOpenedWithASignedTokenEndsOnceItIsTakenBack) {
  using tavrel::testing::vector_token;
  const auto paired = tavrel::testing::vectors_identity();
  const std::int64_t now = tavrel::testing::vectors_now();
  const auto device = token_guard::check_device_token(*paired, vector_token("device"), now);
  const auto user = token_guard::check_console_user(*paired, vector_token("console"), now);
  ASSERT_TRUE(device && user);
  const std::string device_id = device->hub.value_or(device->jti);
  struct Case {
    const char* what;
    std::string target;
    std::map<std::string, std::string> headers;
    std::string revoked;
    bool ends;
    unsigned status = 200;
  };
  const std::vector<Case> cases = {
      {"a device token", "/api/events", {{"authorization", "Bearer " + vector_token("device")}}, device_id, true},
      {"a console user", "/api/events", {{"authorization", "Bearer " + vector_token("console")}}, user->id, true, 403},
      {"a console user in the query", "/api/events?token=" + vector_token("console"), {}, user->id, true, 403},
      {"a device token while another is revoked", "/api/events",
       {{"authorization", "Bearer " + vector_token("device")}}, "someone-else", false},
      {"the hub token", "/api/events", {{"authorization", "Bearer hub-token-for-events"}}, device_id, false},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto source = std::make_shared<tavrel::testing::SwappableIdentity>(paired);
    http_api::ApiState state(std::make_shared<tavrel::async::ManualClock>(now * 1000));
    state.hub_token = "hub-token-for-events";
    state.events = std::make_shared<RecordingBus>();
    state.identity = source;
    state.held = std::make_shared<token_guard::HeldCredentials>(source);
    http::Request req = make_request("GET", c.target);
    for (const auto& [name, value] : c.headers) req.headers.set(name, value);
    std::optional<http::Response> opened;
    // Through the access guard, which watches whatever long-lived answer the route gives.
    auto shared = std::make_shared<const http_api::ApiState>(state);
    const http::Next route = [&](http::Request& r) { return events(*shared, r, {}); };
    auto guard = http_api::access_guard(shared);
    asio::co_spawn(io, guard(req, route), [&](std::exception_ptr e, http::Response r) {
      if (e) std::rethrow_exception(e);
      opened = std::move(r);
    });
    io.run();
    ASSERT_TRUE(opened) << c.what;
    ASSERT_EQ(opened->status, c.status) << c.what;
    if (c.status != 200u) continue;
    auto stream = opened->body.stream()->source;
    shared->held->recheck();
    io.restart();
    io.run();
    EXPECT_FALSE(stream->closed()) << c.what << ": nothing changed yet";
    source->put(tavrel::testing::vectors_identity(R"({"tenant":"acme","revoked_ids":[")" + c.revoked + R"("]})"));
    shared->held->recheck();
    io.restart();
    io.run();
    EXPECT_EQ(stream->closed(), c.ends) << c.what;
    stream->close();
    io.restart();
    io.run();
  }
}

}  // namespace
}  // namespace tavrel::adapters::http_events
