#include "adapters/api/console/routes.hpp"

#include <gtest/gtest.h>

#include "adapters/http/own_user.hpp"
#include "adapters/api/chat_hub_fixture.hpp"
#include "adapters/audit/console.hpp"
#include "adapters/http/identity_test_support.hpp"
#include "adapters/http/stack.hpp"

namespace tavrel::adapters::http_console {
namespace {

using tavrel::testing::Answer;
using tavrel::testing::ChatHub;
using tavrel::testing::vector_token;

class ConsoleRoutes : public ::testing::Test {
 protected:
  ConsoleRoutes() {
    hub.state.identity = std::make_shared<token_guard::FixedIdentity>(
        tavrel::testing::vectors_identity(R"({"tenant":"acme"})", R"(,"office":"강남점","office_code":12)"));
    hub.state.console_audit = audit::ConsoleAudit::open(hub.dir.path());
    // The vectors' tokens are valid at their "now"; the chat service's clock stands there.
    hub.clock->set_ms(tavrel::testing::vectors_now() * 1000);
  }

  // One request through the whole layer stack with the given credential (a Bearer value; none for no header).
  Answer call(const std::string& target, std::optional<std::string> bearer) {
    auto shared = std::make_shared<const http_api::ApiState>(hub.state);
    http::Stack stack(http_api::api_routes(shared), http::CorsPolicy::parse(""), http_api::access_guard(shared));
    http::Request req;
    req.method = "GET";
    auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    req.headers.add("host", "127.0.0.1:8788");
    if (bearer) req.headers.add("authorization", "Bearer " + *bearer);
    req.peer = "127.0.0.1";
    tavrel::testing::from_own_user(req);
    http::Response res = hub.run(stack.serve(req));
    Answer a;
    a.status = res.status;
    a.body = std::string(res.body.bytes());
    if (auto parsed = json::parse(a.body)) a.json = std::move(*parsed);
    return a;
  }

  void add_files(int n) {
    domain::Thread thread;
    thread.id = "t-files";
    thread.title = "파일";
    thread.updated_at_ms = hub.clock->now_ms();
    ASSERT_TRUE(hub.run(hub.stores.threads->create(thread)));
    for (int i = 0; i < n; ++i) {
      domain::Attachment a{"a-" + std::to_string(i), "f" + std::to_string(i) + ".txt", "s" + std::to_string(i),
                           "text/plain", static_cast<std::uint64_t>(i)};
      ASSERT_TRUE(hub.run(hub.stores.attachments->insert(thread.id, a)));
    }
  }

  ChatHub hub;
  const std::string hub_token{tavrel::testing::kHubToken};
};

TEST_F(ConsoleRoutes, MeShowsTheOfficeAndTheAttachedUser) {
  auto with_hub_token = call("/api/console/me", hub_token);
  EXPECT_EQ(with_hub_token.status, 200u);
  EXPECT_EQ(with_hub_token.body, R"({"code":12,"office":"강남점","user":null})");

  auto console = call("/api/console/me", vector_token("console_staff"));
  EXPECT_EQ(console.status, 200u);
  EXPECT_EQ(console.body, R"({"code":12,"office":"강남점","user":{"exp":)" +
                              std::to_string(tavrel::testing::vectors_now() + 600) +
                              R"(,"id":"u-2","name":"직원","role":"staff"}})");

  hub.state.identity.reset();
  EXPECT_EQ(call("/api/console/me", hub_token).body, R"({"code":null,"office":null,"user":null})");
  EXPECT_EQ(call("/api/console/me", std::nullopt).status, 401u);
}

TEST_F(ConsoleRoutes, FilesHonourTheLimitAndReadTheQueryFirst) {
  add_files(3);
  auto all = call("/api/console/files", hub_token);
  EXPECT_EQ(all.status, 200u);
  ASSERT_EQ(all.json.get("items").as_array().size(), 3u);
  EXPECT_EQ(json::write(all.json.get("items").at(0)),
            R"({"content_type":"text/plain","file_name":"f2.txt","id":"a-2","size_bytes":2,"thread_id":"t-files"})");
  EXPECT_EQ(call("/api/console/files?limit=0", hub_token).json.get("items").as_array().size(), 1u);
  EXPECT_EQ(call("/api/console/files?limit=5000", hub_token).json.get("items").as_array().size(), 3u);

  auto bad = call("/api/console/files?limit=many", std::nullopt);
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body.rfind("Failed to deserialize query string", 0), 0u);
  EXPECT_EQ(call("/api/console/files", vector_token("console_support")).status, 403u);
}

TEST_F(ConsoleRoutes, AuditListsTheConsoleUsersRequests) {
  call("/api/console/me", vector_token("console_staff"));
  call("/api/console/audit", vector_token("console_staff"));  // refused by the role table, still recorded
  auto listed = call("/api/console/audit", vector_token("console"));
  EXPECT_EQ(listed.status, 200u);
  EXPECT_TRUE(listed.json.get("intact").as_bool());
  ASSERT_EQ(listed.json.get("total"), json::Value(2));  // the owner's own request is written after its answer
  EXPECT_EQ(listed.json.get("items").at(0).get("status"), json::Value(403));
  EXPECT_EQ(listed.json.get("items").at(0).get("path"), json::Value("/api/console/audit"));
  EXPECT_EQ(listed.json.get("items").at(0).get("at_ms"), json::Value(hub.clock->now_ms()));

  hub.state.identity.reset();
  EXPECT_EQ(call("/api/console/audit", hub_token).body, R"({"intact":true,"items":[],"total":0})");
}

}  // namespace
}  // namespace tavrel::adapters::http_console
