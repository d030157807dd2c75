#pragma once
// The identity of the committed token vectors: the issuer keys, paired with the tenant "acme".
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "adapters/http/identity.hpp"
#include "support/token_vectors.hpp"

namespace tavrel::testing {

// The vectors' clock: tokens were made for this "now" (seconds since the epoch).
inline std::int64_t vectors_now() { return *token_vectors().get("now").as_i64(); }

// The text of an identity file for the vectors' issuer (or `issuer` = "other_issuer"), with a pairing object's
// JSON text (none: no pairing) and other top-level members appended as raw text.
inline std::string identity_text(std::optional<std::string> pairing = R"({"tenant":"acme"})",
                                 std::string extra = {}, std::string issuer = "issuer") {
  const auto& keys = token_vectors().get(issuer);
  std::string out = R"({"issuer_ed25519_key":")" + keys.get("issuer_ed25519_key").as_string() +
                    R"(","issuer_mldsa65_key":")" + keys.get("issuer_mldsa65_key").as_string() + '"';
  if (pairing) out += R"(,"pairing":)" + *pairing;
  out += extra;
  out += '}';
  return out;
}

inline std::shared_ptr<const adapters::token_guard::HubIdentity> vectors_identity(
    std::optional<std::string> pairing = R"({"tenant":"acme"})", std::string extra = {}) {
  auto parsed = adapters::token_guard::parse_hub_identity(identity_text(std::move(pairing), std::move(extra)));
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().text);
  if (!parsed) return nullptr;
  return std::make_shared<const adapters::token_guard::HubIdentity>(std::move(*parsed));
}

// An identity the test puts in force and changes, as edits of the identity file would.
class SwappableIdentity final : public adapters::token_guard::IdentitySource {
 public:
  explicit SwappableIdentity(std::shared_ptr<const adapters::token_guard::HubIdentity> identity)
      : identity_(std::move(identity)) {}
  std::shared_ptr<const adapters::token_guard::HubIdentity> current() const override {
    std::lock_guard lock(mu_);
    return identity_;
  }
  void put(std::shared_ptr<const adapters::token_guard::HubIdentity> identity) {
    std::lock_guard lock(mu_);
    identity_ = std::move(identity);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const adapters::token_guard::HubIdentity> identity_;
};

}  // namespace tavrel::testing
