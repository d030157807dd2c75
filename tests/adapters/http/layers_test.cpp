#include "adapters/http/layers.hpp"

#include <gtest/gtest.h>

#include "adapters/http/coding.hpp"
#include "adapters/http/test_util.hpp"
#include "support/async/async_clock.hpp"
#include "support/log_capture.hpp"

namespace tavrel::adapters::http {
namespace {

using tavrel::testing::header_or;
using tavrel::testing::make_request;

// ---- CORS settings ----

struct CorsCase {
  std::string name;
  std::optional<std::string> value;
  bool any;
  std::vector<std::string> origins;
};

TEST(CorsPolicy, ReadsTheOriginListAsWritten) {
  const std::vector<CorsCase> cases = {
      {"unset gives the built-in five", std::nullopt, false,
       {"tavrel://localhost", "http://tavrel.localhost", "https://tavrel.localhost", "https://console.tavrel.app",
        "https://hq.tavrel.app"}},
      {"a lone star with spaces", "  *  ", true, {}},
      {"empty item between two", "https://a.example, \t ,https://b.example", false,
       {"https://a.example", "https://b.example"}},
      {"set but empty allows nobody", "", false, {}},
      {"blank allows nobody", "   ", false, {}},
      {"star beside others is skipped", "https://a.example,*", false, {"https://a.example"}},
      {"an item that is no header value is skipped", "https://\x01.example,https://b.example", false,
       {"https://b.example"}},
      {"non-ASCII item is skipped", "https://\xc3\xa9.example", false, {}},
      {"not UTF-8 gives the built-in list", std::string("https://a.example,\xff"), false,
       {"tavrel://localhost", "http://tavrel.localhost", "https://tavrel.localhost", "https://console.tavrel.app",
        "https://hq.tavrel.app"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto policy = c.value ? CorsPolicy::parse(std::string_view(*c.value)) : CorsPolicy::parse(std::nullopt);
    EXPECT_EQ(policy.any_origin(), c.any);
    EXPECT_EQ(policy.origins(), c.origins);
  }
}

TEST(CorsPolicy, PreflightNamesMethodsHeadersAgeAndTheAllowedOrigin) {
  auto policy = CorsPolicy::parse(std::string_view("https://a.example,https://b.example"));

  auto allowed = policy.preflight(make_request("OPTIONS", "/api/whatever",
                                               {{"origin", "https://b.example"},
                                                {"access-control-request-method", "POST"},
                                                {"access-control-request-headers", "authorization, content-type"}}));
  EXPECT_EQ(allowed.status, 200u);
  EXPECT_TRUE(allowed.body.bytes().empty());
  EXPECT_EQ(header_or(allowed, "access-control-allow-origin"), "https://b.example");
  EXPECT_EQ(header_or(allowed, "access-control-allow-methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
  // The wildcard does not cover Authorization in browsers, so it is named beside it.
  EXPECT_EQ(header_or(allowed, "access-control-allow-headers"), "*, authorization");
  EXPECT_EQ(header_or(allowed, "access-control-max-age"), "3600");
  EXPECT_FALSE(allowed.headers.has("access-control-allow-credentials"));

  auto no_origin = policy.preflight(make_request("OPTIONS", "/api/health"));
  EXPECT_EQ(no_origin.status, 200u);
  EXPECT_FALSE(no_origin.headers.has("access-control-allow-origin"));

  auto stranger = policy.preflight(make_request("OPTIONS", "/api/health", {{"origin", "https://evil.example"}}));
  EXPECT_EQ(stranger.status, 200u);
  EXPECT_FALSE(stranger.headers.has("access-control-allow-origin"));
}

TEST(CorsPolicy, OrdinaryAnswersCarryTheOriginOnlyWhenAllowed) {
  auto list = CorsPolicy::parse(std::string_view("https://a.example"));
  auto any = CorsPolicy::parse(std::string_view("*"));
  struct Case {
    const CorsPolicy* policy;
    std::optional<std::string> origin;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {&list, "https://a.example", "https://a.example"},
      {&list, "https://A.example", "<none>"},  // origins compare exactly
      {&list, std::nullopt, "<none>"},
      {&any, "https://whoever.example", "*"},
      {&any, std::nullopt, "*"},
  };
  for (const auto& c : cases) {
    Request req = make_request("GET", "/api/health");
    if (c.origin) req.headers.add("origin", *c.origin);
    Response res = text_answer(200, "ok");
    c.policy->decorate(req, res);
    EXPECT_EQ(header_or(res, "access-control-allow-origin"), c.expect) << c.origin.value_or("-");
    // A page's script may read the header that joins a messages read to the event stream.
    EXPECT_EQ(header_or(res, "access-control-expose-headers"), c.expect == "<none>" ? "<none>" : "x-last-event-id")
        << c.origin.value_or("-");
  }
}

// A browser page whose origin is refused sees only a failed call; the hub's log says which origin and which
// setting would allow it, once a minute per origin, for preflights and ordinary answers alike.
TEST(CorsPolicy, ARefusedOriginIsLoggedOnceAMinuteNamingTheSetting) {
  tavrel::testing::LogCapture logs;
  auto clock = std::make_shared<async::ManualClock>(0);
  auto policy = CorsPolicy::parse(std::string_view("https://a.example"), clock);
  const CorsPolicy copy = policy;  // the stack's copy shares the log
  auto answer = [&](const CorsPolicy& p, std::string method, std::string origin, std::string host = "127.0.0.1:8788") {
    Request req = make_request(std::move(method), "/api/threads");
    req.headers.add("origin", std::move(origin));
    req.headers.set("host", std::move(host));
    if (req.method == "OPTIONS") return p.preflight(req);
    Response res = text_answer(200, "ok");
    p.decorate(req, res);
    return res;
  };
  auto said = [&](std::string_view origin) { return logs.count("origin=\"" + std::string(origin) + "\""); };

  answer(policy, "OPTIONS", "https://b.example");
  answer(copy, "GET", "https://b.example");
  answer(policy, "GET", "https://a.example");          // allowed
  answer(policy, "GET", "http://127.0.0.1:8788");      // the hub's own address
  answer(policy, "GET", "https://c.example");
  EXPECT_EQ(said("https://b.example"), 1u);
  EXPECT_EQ(said("https://c.example"), 1u);
  EXPECT_EQ(said("https://a.example"), 0u);
  EXPECT_EQ(said("http://127.0.0.1:8788"), 0u);
  const auto lines = logs.matching("origin=\"https://b.example\"");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("INFO"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("setting=\"TAVREL_CORS_ORIGINS\""), std::string::npos) << lines[0];

  clock->advance(kCorsRefusalLogMs - 1);
  answer(policy, "GET", "https://b.example");
  EXPECT_EQ(said("https://b.example"), 1u);
  clock->advance(1);
  answer(policy, "GET", "https://b.example");
  EXPECT_EQ(said("https://b.example"), 2u);

  // Any origin allowed: nothing is refused, nothing is said.
  logs.clear();
  auto any = CorsPolicy::parse(std::string_view("*"), clock);
  answer(any, "GET", "https://d.example");
  EXPECT_EQ(said("https://d.example"), 0u);
}

TEST(CorsPolicy, TheRefusedOriginsRememberedAreBounded) {
  tavrel::testing::LogCapture logs;
  auto clock = std::make_shared<async::ManualClock>(0);
  auto policy = CorsPolicy::parse(std::string_view("https://a.example"), clock);
  auto refuse = [&](std::size_t n) {
    Request req = make_request("GET", "/api/threads");
    req.headers.add("origin", "https://p" + std::to_string(n) + ".example");
    Response res = text_answer(200, "ok");
    policy.decorate(req, res);
  };
  for (std::size_t i = 0; i <= kCorsRefusalsKept; ++i) refuse(i);
  EXPECT_EQ(logs.count("setting=\"TAVREL_CORS_ORIGINS\""), kCorsRefusalsKept);  // the one past the bound is not said
  clock->advance(kCorsRefusalLogMs);
  refuse(kCorsRefusalsKept);  // the old ones have made room
  EXPECT_EQ(logs.count("origin=\"https://p" + std::to_string(kCorsRefusalsKept) + ".example\""), 1u);
}

// ---- compression ----

TEST(Compression, NegotiatesGzipAndZstdOnly) {
  struct Case {
    std::optional<std::string> header;
    std::optional<Coding> expect;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"gzip", Coding::gzip},
      {"zstd", Coding::zstd},
      {"gzip, deflate, br, zstd", Coding::zstd},  // equal quality: zstd first
      {"gzip;q=1.0, zstd;q=0.5", Coding::gzip},
      {"deflate, br", std::nullopt},  // only codings we do not offer: plain
      {"gzip;q=0", std::nullopt},
      {"GZIP", Coding::gzip},
      {"identity", std::nullopt},
      {"gzip;q=abc, zstd;q=0.1", Coding::zstd},
  };
  for (const auto& c : cases) {
    auto got = negotiate_coding(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt);
    EXPECT_EQ(got, c.expect) << c.header.value_or("<absent>");
  }
}

TEST(Compression, CompressesOnlyAnswersThatQualify) {
  struct Case {
    std::string name;
    std::size_t size;
    std::optional<std::string> content_type;
    std::optional<std::pair<std::string, std::string>> extra;
    bool compressed;
  };
  const std::vector<Case> cases = {
      {"31 bytes stay plain", 31, "application/json", {}, false},
      {"32 bytes are compressed", 32, "application/json", {}, true},
      {"no content type", 100, std::nullopt, {}, true},
      {"grpc", 100, "application/grpc", {}, false},
      {"grpc+proto", 100, "application/grpc+proto", {}, false},
      {"grpc-web", 100, "application/grpc-web", {}, true},
      {"jpeg image", 100, "image/jpeg", {}, false},
      {"svg image", 100, "image/svg+xml", {}, true},
      {"event stream", 100, "text/event-stream", {}, false},
      {"already encoded", 100, "application/json", std::make_pair("content-encoding", "gzip"), false},
      {"a range", 100, "application/json", std::make_pair("content-range", "bytes 0-99/200"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.size, 'x');
    Response res = text_answer(200, body);
    res.headers.remove("content-type");
    if (c.content_type) res.headers.set("content-type", *c.content_type);
    if (c.extra) res.headers.set(c.extra->first, c.extra->second);
    bool had_encoding = res.headers.has("content-encoding");
    compress_answer(res, Coding::gzip);
    if (c.compressed) {
      EXPECT_EQ(header_or(res, "content-encoding"), "gzip");
      EXPECT_EQ(header_or(res, "vary"), "accept-encoding");
      EXPECT_EQ(decompress(Coding::gzip, res.body.bytes()), body);
    } else {
      EXPECT_EQ(res.body.bytes(), body);
      EXPECT_EQ(res.headers.has("content-encoding"), had_encoding);
    }
  }
}

TEST(Compression, NoCodingLeavesTheAnswerAlone) {
  Response res = text_answer(200, std::string(100, 'y'));
  compress_answer(res, std::nullopt);
  EXPECT_FALSE(res.headers.has("content-encoding"));
  EXPECT_EQ(res.body.bytes(), std::string(100, 'y'));
}

// ---- codings ----

TEST(Codings, GzipHasTheFixedHeaderAndBothRoundTrip) {
  std::string body;
  for (int i = 0; i < 5000; ++i) body += "줄 " + std::to_string(i) + "\n";
  auto gz = compress(Coding::gzip, body);
  ASSERT_TRUE(gz);
  const unsigned char head[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};
  ASSERT_GE(gz->size(), 10u);
  EXPECT_EQ(std::string_view(*gz).substr(0, 10), std::string_view(reinterpret_cast<const char*>(head), 10));
  EXPECT_EQ(decompress(Coding::gzip, *gz), body);

  auto zs = compress(Coding::zstd, body);
  ASSERT_TRUE(zs);
  EXPECT_LT(zs->size(), body.size());
  EXPECT_EQ(decompress(Coding::zstd, *zs), body);

  EXPECT_EQ(decompress(Coding::gzip, "not gzip"), std::nullopt);
  EXPECT_EQ(decompress(Coding::gzip, gz->substr(0, gz->size() - 3)), std::nullopt);
}

TEST(Codings, StreamedChunksAreDecodableAsTheyArrive) {
  for (Coding coding : {Coding::gzip, Coding::zstd}) {
    auto enc = Encoder::make(coding);
    std::string wire;
    std::string sent;
    for (int i = 0; i < 3; ++i) {
      std::string chunk = "event: e\ndata: {\"n\":" + std::to_string(i) + "}\n\n";
      sent += chunk;
      std::string piece = enc->update(chunk, true);
      EXPECT_FALSE(piece.empty());
      wire += piece;
    }
    wire += enc->finish();
    EXPECT_FALSE(enc->failed());
    EXPECT_EQ(decompress(coding, wire), sent) << coding_name(coding);
  }
}

}  // namespace
}  // namespace tavrel::adapters::http
