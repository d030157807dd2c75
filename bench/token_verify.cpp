// Verifying the head office's signed tokens on one core: a console-user token through the console check, a
// device token through the hub token check in its worst case (signed under the legacy label, so the current
// label's full verification fails first), and the two signature schemes alone to show ML-DSA-65's share.
// Items per second are composite checks (or single verifications) per second.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "adapters/api/state.hpp"
#include "adapters/http/identity.hpp"
#include "adapters/http/signed_tokens.hpp"
#include "adapters/api/access/tokens.hpp"
#include "domain/fleet/access.hpp"
#include "support/core/crypto.hpp"
#include "support/core/json/json.hpp"
#include "support/core/mldsa65.hpp"

namespace {

using namespace tavrel;
namespace tg = adapters::token_guard;

const json::Value& vectors() {
  static const json::Value v = [] {
    std::ifstream in(TAVREL_TOKEN_VECTORS, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    auto parsed = json::parse(s.str());
    if (!parsed) std::abort();
    return *parsed;
  }();
  return v;
}

std::string token(const char* name) { return vectors().get("tokens").get(name).as_string(); }
std::int64_t now() { return *vectors().get("now").as_i64(); }

std::shared_ptr<const tg::HubIdentity> identity() {
  static const auto id = [] {
    const auto& keys = vectors().get("issuer");
    std::string text = R"({"issuer_ed25519_key":")" + keys.get("issuer_ed25519_key").as_string() +
                       R"(","issuer_mldsa65_key":")" + keys.get("issuer_mldsa65_key").as_string() +
                       R"(","pairing":{"tenant":"acme"}})";
    auto parsed = tg::parse_hub_identity(text);
    if (!parsed) std::abort();
    return std::make_shared<const tg::HubIdentity>(std::move(*parsed));
  }();
  return id;
}

class FixedClock final : public Clock {
 public:
  std::int64_t now_ms() const override { return now() * 1000; }
};

void BM_ConsoleUserToken(benchmark::State& state) {
  auto id = identity();
  const std::string t = token("console");
  for (auto _ : state) {
    auto user = tg::check_console_user(*id, t, now());
    if (!user) state.SkipWithError("refused");
    benchmark::DoNotOptimize(user);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConsoleUserToken);

void BM_DeviceTokenThroughRequireToken(benchmark::State& state) {
  adapters::http_api::ApiState api(std::make_shared<FixedClock>());
  api.hub_token = "hub-token-of-the-benchmark";
  api.identity = std::make_shared<tg::FixedIdentity>(identity());
  adapters::http::Headers headers;
  headers.add("authorization", "Bearer " + token("device_legacy"));
  for (auto _ : state) {
    auto passed = adapters::http_api::require_token(api, headers, std::nullopt);
    if (!passed) state.SkipWithError("refused");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeviceTokenThroughRequireToken);

struct Parts {
  std::string payload, ed, ml;
};
Parts parts(const std::string& t) {
  auto a = t.find('.');
  auto b = t.find('.', a + 1);
  return {t.substr(0, a), *crypto::base64url_decode(t.substr(a + 1, b - a - 1)),
          *crypto::base64url_decode(t.substr(b + 1))};
}

void BM_MlDsa65VerifyAlone(benchmark::State& state) {
  auto id = identity();
  auto p = parts(token("console"));
  for (auto _ : state) {
    if (!id->keys.mldsa65.verify(p.payload, domain::fleet_access::kConsoleUserLabel, p.ml)) state.SkipWithError("bad");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlDsa65VerifyAlone);

void BM_Ed25519VerifyAlone(benchmark::State& state) {
  auto id = identity();
  auto p = parts(token("console"));
  for (auto _ : state) {
    if (!id->keys.ed25519.verify(p.payload, p.ed)) state.SkipWithError("bad");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519VerifyAlone);

// What the identity snapshot saves every check: decoding the ML-DSA-65 key and expanding its matrix.
void BM_MlDsa65KeyDecode(benchmark::State& state) {
  const std::string key = *crypto::base64url_decode(vectors().get("issuer").get("issuer_mldsa65_key").as_string());
  for (auto _ : state) benchmark::DoNotOptimize(crypto::MlDsa65PublicKey::decode(key));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlDsa65KeyDecode);

}  // namespace

BENCHMARK_MAIN();
