// Signed device and console-user tokens as a Bearer value brings them, checked against the committed vectors'
// identity at the vectors' time.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "adapters/http/signed_tokens.hpp"
#include "support/core/json/json.hpp"

namespace {

struct Vectors {
  std::unique_ptr<tavrel::adapters::token_guard::HubIdentity> identity;
  std::int64_t now = 0;
};

const Vectors& vectors() {
  static const Vectors v = [] {
    using namespace tavrel;
    std::ifstream in(TAVREL_TOKEN_VECTORS, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    auto parsed = json::parse(text.str());
    if (!parsed) std::abort();
    const auto& issuer = parsed->get("issuer");
    const std::string identity = R"({"issuer_ed25519_key":")" + issuer.get("issuer_ed25519_key").as_string() +
                                 R"(","issuer_mldsa65_key":")" + issuer.get("issuer_mldsa65_key").as_string() +
                                 R"(","pairing":{"tenant":"acme"}})";
    auto read = adapters::token_guard::parse_hub_identity(identity);
    if (!read) std::abort();
    Vectors out;
    out.identity = std::make_unique<adapters::token_guard::HubIdentity>(std::move(*read));
    out.now = *parsed->get("now").as_i64();
    return out;
  }();
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::adapters::token_guard;
  const std::string_view token(reinterpret_cast<const char*>(data), size);
  const auto& v = vectors();
  (void)check_device_token(*v.identity, token, v.now);
  (void)check_console_user(*v.identity, token, v.now);
  return 0;
}
