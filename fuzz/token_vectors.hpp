#pragma once
// The committed token vectors' issuer as a hub identity, and the vectors' time (seconds since the epoch), read once.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "adapters/http/signed_tokens.hpp"
#include "support/core/json/json.hpp"

namespace tavrel::fuzz {

struct TokenVectors {
  std::shared_ptr<const adapters::token_guard::HubIdentity> identity;
  std::int64_t now = 0;
};

inline const TokenVectors& token_vectors() {
  static const TokenVectors v = [] {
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
    TokenVectors out;
    out.identity = std::make_shared<const adapters::token_guard::HubIdentity>(std::move(*read));
    out.now = *parsed->get("now").as_i64();
    return out;
  }();
  return v;
}

}  // namespace tavrel::fuzz
