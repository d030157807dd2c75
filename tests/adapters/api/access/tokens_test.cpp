#include "adapters/api/access/tokens.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "adapters/http/own_user.hpp"
#include "support/async/async_clock.hpp"
#include "support/env_table.hpp"
#include "adapters/api/fleet/auth.hpp"
#include "adapters/fleet/audit_log.hpp"
#include "adapters/http/identity_test_support.hpp"
#include "adapters/http/signed_tokens.hpp"
#include "adapters/http/guard/token_guard.hpp"
#include "domain/fleet/access.hpp"

namespace tavrel::adapters::http_api {
namespace {

namespace fa = domain::fleet_access;

class SecondsClock final : public Clock {
 public:
  explicit SecondsClock(std::int64_t s) : s_(s) {}
  std::int64_t now_ms() const override { return s_ * 1000 + 999; }

 private:
  std::int64_t s_;
};

constexpr std::string_view kHub = "the-hub-token-0123456789";

struct Denials final : fleet::DenialSink {
  void record(std::string ip, std::string why) override { lines.push_back(ip + " | " + why); }
  std::vector<std::string> lines;
};

http::Headers headers(std::initializer_list<std::pair<std::string, std::string>> list) {
  http::Headers h;
  for (const auto& [k, v] : list) h.add(k, v);
  return h;
}

struct Fixture {
  Fixture() {
    state.hub_token = std::string(kHub);
    state.denials = denials;
    state.env = tavrel::testing::env_table({});
  }
  // "" when the check passes, else the refusal's text.
  std::string check(const http::Headers& h, std::optional<std::string_view> query = std::nullopt) const {
    auto r = require_token(state, h, query);
    if (r) return "";
    EXPECT_EQ(r.error().kind, ErrorKind::unauthorized);
    return r.error().text;
  }
  ApiState state{std::make_shared<tavrel::async::SystemClock>()};
  std::shared_ptr<Denials> denials = std::make_shared<Denials>();
};

TEST(RequireToken, AcceptsTheHubTokenInTheHeaderAndViewTokensInTheQuery) {
  Fixture f;
  const std::string bearer = "Bearer " + std::string(kHub);
  const std::string view = fa::view_token(kHub, fa::kViewLabel);
  const std::string legacy = fa::view_token(kHub, fa::kLegacyViewLabel);
  struct Case {
    std::string name;
    http::Headers h;
    std::optional<std::string> query;
    std::string_view expect;
  };
  const std::vector<Case> cases = {
      {"hub token as Bearer", headers({{"authorization", bearer}}), std::nullopt, ""},
      {"no credential", headers({}), std::nullopt, kTokenNeeded},
      {"lower-case scheme", headers({{"authorization", "bearer " + std::string(kHub)}}), std::nullopt, kTokenNeeded},
      {"two spaces", headers({{"authorization", "Bearer  " + std::string(kHub)}}), std::nullopt, kTokenNeeded},
      {"byte above 0x7E", headers({{"authorization", bearer + "\xc3\xa9"}}), std::nullopt, kTokenNeeded},
      {"hub token in the query", headers({}), std::string(kHub), kTokenNeeded},
      {"current view token in the query", headers({}), view, ""},
      {"legacy view token in the query", headers({}), legacy, ""},
      {"view token as Bearer", headers({{"authorization", "Bearer " + view}}), std::nullopt, kTokenNeeded},
      {"Bearer wins over the query", headers({{"authorization", "Bearer wrong"}}), view, kTokenNeeded},
      {"good Bearer, bad query", headers({{"authorization", bearer}}), std::string("junk"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> q;
    if (c.query) q = *c.query;
    EXPECT_EQ(f.check(c.h, q), c.expect);
  }
  EXPECT_TRUE(f.denials->lines.empty());
}

TEST(RequireToken, ARouteThatTakesTheHubTokenInTheQueryRefusesViewTokens) {
  Fixture f;
  const std::string view = fa::view_token(kHub, fa::kViewLabel);
  const std::string legacy = fa::view_token(kHub, fa::kLegacyViewLabel);
  auto check = [&](const http::Headers& h, std::optional<std::string_view> query) {
    auto r = require_token(f.state, h, query, QueryToken::hub);
    return r ? std::string() : r.error().text;
  };
  EXPECT_EQ(check(headers({}), kHub), "");
  EXPECT_EQ(check(headers({}), std::string_view(view)), kTokenNeeded);
  EXPECT_EQ(check(headers({}), std::string_view(legacy)), kTokenNeeded);
  EXPECT_EQ(check(headers({}), std::nullopt), kTokenNeeded);
  EXPECT_EQ(check(headers({{"authorization", "Bearer " + std::string(kHub)}}), std::string_view("junk")), "");
  EXPECT_EQ(check(headers({{"authorization", "Bearer wrong"}}), kHub), kTokenNeeded);  // the header wins
  // Through the tunnel the hub token in the query is the shared token it is in the header.
  EXPECT_EQ(check(headers({{"cf-connecting-ip", "203.0.113.9"}}), kHub), kTunnelRefused);
}

TEST(RequireToken, WithoutAHubTokenEverythingPasses) {
  Fixture f;
  f.state.hub_token.reset();
  EXPECT_EQ(f.check(headers({{"cf-connecting-ip", "203.0.113.9"}})), "");
  EXPECT_TRUE(require_master_token(f.state, headers({})).has_value());
}

TEST(RequireToken, SharedTokensThroughTheTunnelAreRefusedCountedAndRecorded) {
  Fixture f;
  const std::string bearer = "Bearer " + std::string(kHub);
  auto before = f.state.access->marks->refusal_stats();
  auto tunnel = headers({{"authorization", bearer}, {"cf-connecting-ip", "203.0.113.9"}, {"user-agent", "Phone/1"}});
  EXPECT_EQ(f.check(tunnel), kTunnelRefused);
  auto after = f.state.access->marks->refusal_stats();
  EXPECT_EQ(after.tunnel_master, before.tunnel_master + 1);
  EXPECT_EQ(after.last_address, "203.0.113.9");
  ASSERT_EQ(f.denials->lines.size(), 1u);
  EXPECT_EQ(f.denials->lines[0], "203.0.113.9 | 터널로 온 공용 토큰 (Phone/1)");

  // The same request without the tunnel header passes; so does one with the guard's internal header.
  EXPECT_EQ(f.check(headers({{"authorization", bearer}})), "");
  EXPECT_EQ(f.check(headers({{"authorization", bearer},
                             {"cf-connecting-ip", "203.0.113.9"},
                             {"x-tavrel-hq-ops", f.state.access->hq_ops_secret}})),
            "");
  EXPECT_EQ(f.check(headers({{"authorization", bearer}, {"cf-connecting-ip", "x"}, {"x-tavrel-hq-ops", "guess"}})),
            kTunnelRefused);
  // A view token through the tunnel is refused the same way.
  EXPECT_EQ(f.check(headers({{"cf-connecting-ip", "x"}}), fa::view_token(kHub, fa::kViewLabel)), kTunnelRefused);

  for (std::string value : {"1", " 1 "}) {
    f.state.env = tavrel::testing::env_table({{"TAVREL_TUNNEL_MASTER", value}});
    EXPECT_EQ(f.check(tunnel), "") << value;
  }
  for (std::string value : {"true", "yes", "0"}) {
    f.state.env = tavrel::testing::env_table({{"TAVREL_TUNNEL_MASTER", value}});
    EXPECT_EQ(f.check(tunnel), kTunnelRefused) << value;
  }
  f.state.env = tavrel::testing::env_table({{"CORVESSA_TUNNEL_MASTER", "1"}});
  EXPECT_EQ(f.check(tunnel), "");
}

TEST(RequireToken, TwoDotTokensGoToTheSignedChecksOnlyWithAnIdentity) {
  Fixture f;
  f.state.clock = std::make_shared<SecondsClock>(tavrel::testing::vectors_now());
  auto bearer = [](const std::string& token) { return headers({{"authorization", "Bearer " + token}}); };
  const std::string device = tavrel::testing::vector_token("device");
  EXPECT_EQ(f.check(bearer(device)), kTokenNeeded);  // no identity: like any unknown token

  f.state.identity = std::make_shared<token_guard::FixedIdentity>(tavrel::testing::vectors_identity());
  const std::string key_mismatch(token_guard::refusal_text(token_guard::TokenRefusal::key_mismatch));
  struct Case {
    std::string what;
    std::string token;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"device token", device, ""},
      {"legacy device token", tavrel::testing::vector_token("device_legacy"), ""},
      {"console-user token", tavrel::testing::vector_token("console_support"), ""},
      {"tampered device token", device.substr(0, device.size() - 3) + "AAA", key_mismatch},
      {"expired device token", tavrel::testing::vector_token("device_exp_now"),
       std::string(token_guard::refusal_text(token_guard::TokenRefusal::expired))},
      // Both checks refuse: the device check's refusal is answered, not the console check's.
      {"expired console-user token", tavrel::testing::vector_token("console_exp_now"), key_mismatch},
      {"three dots", device + ".x", std::string(kTokenNeeded)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(f.check(bearer(c.token)), c.expect);
  }
  // Through the query, as the event stream and the download hand it over.
  EXPECT_EQ(f.check(headers({}), device), "");
}

TEST(RequireToken, ReplacedTokensGetTheirOwnAnswer) {
  auto dir = std::filesystem::temp_directory_path() / "tavrel-tokens-retired";
  std::filesystem::remove_all(dir);
  const std::string old_token = "old-hub-token-0123";  // 18 bytes
  token_guard::TokenMarks::load(dir, old_token);
  auto marks = token_guard::TokenMarks::load(dir, std::string(kHub));

  Fixture f;
  f.state.access = std::make_shared<const AccessSettings>(AccessSettings{new_hq_ops_secret(), marks});
  auto before = marks->refusal_stats();
  EXPECT_EQ(f.check(headers({{"authorization", "Bearer " + old_token}, {"user-agent", std::string(200, 'u')}})),
            kTokenReplaced);
  EXPECT_EQ(f.check(headers({}), fa::view_token(old_token, fa::kLegacyViewLabel)), kTokenReplaced);
  EXPECT_EQ(marks->refusal_stats().retired_token, before.retired_token + 2);
  ASSERT_EQ(f.denials->lines.size(), 2u);
  EXPECT_EQ(f.denials->lines[0], "local | 교체된 옛 토큰 (" + std::string(48, 'u') + ")");
  EXPECT_EQ(f.denials->lines[1], "local | 교체된 옛 토큰 (-)");
  EXPECT_EQ(f.check(headers({{"authorization", "Bearer " + std::string(kHub)}})), "");

  std::filesystem::remove_all(dir);
}

TEST(RequireMasterToken, AcceptsTheHubTokenAloneFromTheHeader) {
  Fixture f;
  EXPECT_TRUE(require_master_token(f.state, headers({{"authorization", "Bearer " + std::string(kHub)}})));
  auto view = require_master_token(f.state, headers({{"authorization", "Bearer " +
                                                                           fa::view_token(kHub, fa::kViewLabel)}}));
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().text, kMasterNeeded);
  auto tunnel = require_master_token(
      f.state, headers({{"authorization", "Bearer " + std::string(kHub)}, {"cf-connecting-ip", "198.51.100.1"}}));
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(tunnel.error().text, kTunnelRefused);
}

TEST(HeaderTexts, DenialReasonAndClientAddress) {
  EXPECT_EQ(denial_reason(headers({{"user-agent", "A\tB"}}), "why"), "why (AB)");
  EXPECT_EQ(denial_reason(headers({{"user-agent", "caf\xc3\xa9"}}), "why"), "why (-)");
  EXPECT_EQ(denial_reason(headers({}), "why"), "why (-)");

  EXPECT_EQ(client_ip(headers({{"x-forwarded-for", "198.51.100.7, 10.0.0.1"}})), "198.51.100.7");
  EXPECT_EQ(client_ip(headers({{"cf-connecting-ip", " 203.0.113.5 "}, {"x-forwarded-for", "1.1.1.1"}})),
            "203.0.113.5");
  EXPECT_EQ(client_ip(headers({{"cf-connecting-ip", "\xff"}, {"x-forwarded-for", "1.1.1.1"}})), "1.1.1.1");
  EXPECT_EQ(client_ip(headers({{"x-forwarded-for", std::string(100, '9')}})), std::string(64, '9'));
  EXPECT_EQ(client_ip(headers({})), "");

  EXPECT_EQ(refusal_address(headers({})), "local");
  EXPECT_EQ(refusal_address(headers({{"cf-connecting-ip", "\x01"}})), "local");
}

TEST(HeaderTexts, AQueryTokenStandsInOnlyForAMissingOrUnreadableBearer) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> token;
    std::optional<std::string> judged_authorization;  // none: the request itself is judged
  };
  const Case cases[] = {
      {"no header", {}, "view-1", "Bearer view-1"},
      {"usable bearer wins", {{"authorization", "Bearer hub"}}, "view-1", std::nullopt},
      {"other scheme is replaced", {{"authorization", "Basic abc"}}, "view-1", "Bearer view-1"},
      {"unreadable bearer is replaced", {{"authorization", "Bearer \x01"}}, "view-1", "Bearer view-1"},
      {"no token", {}, std::nullopt, std::nullopt},
      {"unreadable token", {}, "caf\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request;
    request.method = "GET";
    request.peer = "127.0.0.1";
    tavrel::testing::from_own_user(request);
    for (const auto& [name, value] : c.headers) request.headers.set(name, value);
    request.headers.set("user-agent", "kel");
    auto judged = with_query_bearer(request, c.token);
    ASSERT_EQ(judged.has_value(), c.judged_authorization.has_value());
    if (!judged) continue;
    EXPECT_EQ(judged->headers.get("authorization").value_or(""), *c.judged_authorization);
    EXPECT_EQ(judged->headers.get("user-agent").value_or(""), "kel");  // the other headers come along
    EXPECT_EQ(judged->peer, "127.0.0.1");
  }
}

// Whom a body's room in the body budget is counted for. Callers in one group share one share of the budget; the
// owner has none. On a hub with a token a body reaches the budget only with a credential its route accepts, so
// each credential is a caller of its own (however it is presented); on a hub without one nobody but the owner is
// served, and all a stranger's request carries (a Bearer value, a tunnel's address, one of the many loopback
// addresses) is the stranger's to choose: all strangers are one caller.
TEST(BodyCallers, TheOwnerHasNoShareAndStrangersCannotMakeThemselvesMore) {
  struct Case {
    const char* name;
    bool token_hub;
    std::string peer;
    std::optional<std::uint32_t> uid;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
    std::string group;  // "owner", or callers in one group share a key and no two groups do
  };
  const std::string hub = "Bearer " + std::string(kHub);
  const auto own = tavrel::testing::own_uid();
  const auto other = own + 1;
  const std::vector<Case> cases = {
      {"the hub token", true, "127.0.0.1", own, {{"authorization", hub}}, "", "owner"},
      {"the hub token from elsewhere", true, "10.0.0.7", std::nullopt, {{"authorization", hub}}, "", "owner"},
      {"the hub token through the tunnel", true, "127.0.0.1", own,
       {{"authorization", hub}, {"cf-connecting-ip", "203.0.113.9"}}, "", "hub token"},
      {"the hub token in the query", true, "127.0.0.1", own, {}, "token=" + std::string(kHub), "hub token"},
      {"a grant", true, "127.0.0.1", own, {{"authorization", "Bearer view-1"}}, "", "view-1"},
      {"the same grant from elsewhere", true, "10.0.0.8", std::nullopt, {{"authorization", "Bearer view-1"}}, "",
       "view-1"},
      {"the same grant in the query", true, "10.0.0.9", std::nullopt, {}, "limit=3&token=view-1", "view-1"},
      {"another grant", true, "127.0.0.1", own, {{"authorization", "Bearer view-2"}}, "", "view-2"},
      {"no credential", true, "10.0.0.7", std::nullopt, {}, "", "10.0.0.7"},
      {"no credential from another address", true, "10.0.0.8", std::nullopt, {}, "", "10.0.0.8"},
      {"no credential through the tunnel", true, "127.0.0.1", own, {{"cf-connecting-ip", "203.0.113.9"}}, "",
       "203.0.113.9"},
      {"the owner at this machine, without a token", false, "127.0.0.1", own, {{"host", "127.0.0.1:8788"}}, "",
       "owner"},
      {"the owner's own token is nothing without one", false, "127.0.0.1", own,
       {{"host", "127.0.0.1:8788"}, {"authorization", "Bearer anything"}}, "", "owner"},
      {"another user", false, "127.0.0.1", other, {{"host", "127.0.0.1:8788"}}, "", "stranger"},
      {"another user at another loopback address", false, "127.0.0.2", other, {{"host", "127.0.0.1:8788"}}, "",
       "stranger"},
      {"another user with a Bearer value", false, "127.0.0.1", other,
       {{"host", "127.0.0.1:8788"}, {"authorization", "Bearer a"}}, "", "stranger"},
      {"another user with another Bearer value", false, "127.0.0.1", other,
       {{"host", "127.0.0.1:8788"}, {"authorization", "Bearer b"}}, "", "stranger"},
      {"another user with a query token", false, "127.0.0.1", other, {{"host", "127.0.0.1:8788"}}, "token=c",
       "stranger"},
      {"a tunnel's address", false, "127.0.0.1", own, {{"host", "127.0.0.1:8788"}, {"cf-connecting-ip", "198.51.100.1"}},
       "", "stranger"},
      {"a caller from elsewhere", false, "10.0.0.7", std::nullopt, {{"host", "10.0.0.1:8788"}}, "", "stranger"},
  };
  const std::optional<std::string> with_token = std::string(kHub);
  std::map<std::string, std::string> key_of_group;
  std::map<std::string, std::string> group_of_key;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request;
    request.method = "POST";
    request.peer = c.peer;
    request.query = c.query;
    tavrel::testing::peer_owned_by(request, c.uid);
    for (const auto& [name, value] : c.headers) request.headers.set(name, value);
    const http::BodyCaller caller = body_caller(c.token_hub ? with_token : std::nullopt, request);
    EXPECT_EQ(caller.owner, c.group == "owner");
    if (caller.owner) continue;
    EXPECT_EQ(caller.key.find(kHub), std::string::npos) << "the key carries no credential";
    auto [known, fresh] = key_of_group.emplace(c.group, caller.key);
    EXPECT_EQ(known->second, caller.key) << "one caller, one key";
    auto [named, first] = group_of_key.emplace(caller.key, c.group);
    EXPECT_EQ(named->second, c.group) << "two callers, one key";
  }
}

}  // namespace
}  // namespace tavrel::adapters::http_api
