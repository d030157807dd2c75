#include "adapters/http/signed_tokens.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "adapters/http/identity_test_support.hpp"
#include "support/core/crypto.hpp"

namespace tavrel::adapters::token_guard {
namespace {

using tavrel::testing::vector_token;
using tavrel::testing::vectors_identity;
using tavrel::testing::vectors_now;
using R = TokenRefusal;

std::string console_outcome(const HubIdentity& identity, const std::string& token, std::int64_t now) {
  auto user = check_console_user(identity, token, now);
  if (!user) return std::string(refusal_text(user.error()));
  return "user " + user->id + " " + std::string(domain::console::role_word(user->role)) + " " + user->jti;
}

std::string device_outcome(const HubIdentity& identity, const std::string& token, std::int64_t now) {
  auto payload = check_device_token(identity, token, now);
  if (!payload) return std::string(refusal_text(payload.error()));
  return "device " + payload->hub.value_or("-") + " " + payload->jti;
}

std::string text(R r) { return std::string(refusal_text(r)); }

// A token with one bit of one part's decoded bytes flipped.
std::string flip_bit(const std::string& token, int part, std::size_t byte) {
  auto first = token.find('.');
  auto second = token.find('.', first + 1);
  std::size_t begin = part == 0 ? 0 : part == 1 ? first + 1 : second + 1;
  std::size_t end = part == 0 ? first : part == 1 ? second : token.size();
  auto bytes = *crypto::base64url_decode(std::string_view(token).substr(begin, end - begin));
  bytes[byte] = static_cast<char>(bytes[byte] ^ 0x10);
  return token.substr(0, begin) + crypto::base64url_encode(bytes) + token.substr(end);
}

TEST(ConsoleUserToken, AcceptanceRulesOfThePayload) {
  auto identity = vectors_identity();
  const std::int64_t now = vectors_now();
  struct Case {
    std::string token;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"console", "user u-1 owner c-1"},
      {"console_legacy", "user u-1 owner c-1"},
      {"console_staff", "user u-2 staff c-2"},
      {"console_exp_now", text(R::expired)},
      {"console_lifetime_900", "user u-1 owner c-1"},
      {"console_lifetime_901", text(R::lifetime_too_long)},
      {"console_iat_plus_300", "user u-1 owner c-1"},
      {"console_iat_plus_301", text(R::lifetime_too_long)},
      {"console_iat_at_min", text(R::lifetime_too_long)},
      {"console_other_tenant", text(R::other_tenant)},
      {"console_role_absent", text(R::unknown_role)},
      {"console_role_capital", text(R::unknown_role)},
      {"console_kind_absent", text(R::not_console_user)},
      {"console_kind_device", text(R::not_console_user)},
      {"console_unknown_key", "user u-1 owner c-1"},
      {"console_no_tenant", text(R::key_mismatch)},
      {"console_duplicate_key", text(R::key_mismatch)},
      {"console_other_issuer", text(R::key_mismatch)},
      {"device", text(R::key_mismatch)},
      {"device_kind_user", text(R::key_mismatch)},  // the device label never verifies as a console token
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    const std::string token = vector_token(c.token);
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(console_outcome(*identity, token, now), c.outcome);
  }
  auto user = check_console_user(*identity, vector_token("console"), now);
  ASSERT_TRUE(user);
  EXPECT_EQ(*user, (domain::console::User{"u-1", "민지", "c-1", now + 600, domain::console::Role::owner}));
}

TEST(ConsoleUserToken, TimesAtTheEndOfTheRangeDoNotOverflow) {
  auto identity = vectors_identity();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(console_outcome(*identity, vector_token("console_exp_at_max"), kMax - 1), "user u-1 owner c-1");
  EXPECT_EQ(console_outcome(*identity, vector_token("console_exp_at_max"), kMax), text(R::expired));
}

TEST(DeviceToken, AcceptanceRulesOfThePayload) {
  auto identity = vectors_identity();
  const std::int64_t now = vectors_now();
  struct Case {
    std::string token;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"device", "device hub-7 d-1"},
      {"device_legacy", "device hub-7 d-1"},
      {"device_no_hub", "device - d-2"},
      {"device_kind_user", text(R::key_mismatch)},
      {"device_exp_now", text(R::expired)},
      {"device_other_tenant", text(R::other_tenant)},
      {"device_other_issuer", text(R::key_mismatch)},
      {"console", text(R::key_mismatch)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(device_outcome(*identity, vector_token(c.token), now), c.outcome);
  }
}

TEST(SignedTokens, MalformedTextsAreKeyMismatchForBothKinds) {
  auto identity = vectors_identity();
  const std::int64_t now = vectors_now();
  for (std::string name : {"console", "device"}) {
    const std::string token = vector_token(name);
    const auto first = token.find('.');
    const auto second = token.find('.', first + 1);
    struct Case {
      std::string what;
      std::string text;
    };
    const std::vector<Case> cases = {
        {"padding on the payload", token.substr(0, first) + "=" + token.substr(first)},
        {"padding at the end", token + "="},
        {"one dot", token.substr(0, second)},
        {"four parts", token + ".AAAA"},
        {"empty", ""},
        {"bit flipped in the payload", flip_bit(token, 0, 3)},
        {"bit flipped in the Ed25519 signature", flip_bit(token, 1, 10)},
        {"bit flipped in the ML-DSA-65 signature", flip_bit(token, 2, 2000)},
        {"ML-DSA-65 signature one byte short", token.substr(0, token.size() - 2)},
        {"character outside the alphabet", token.substr(0, 5) + "+" + token.substr(6)},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(name + ": " + c.what);
      EXPECT_EQ(console_outcome(*identity, c.text, now), text(R::key_mismatch));
      EXPECT_EQ(device_outcome(*identity, c.text, now), text(R::key_mismatch));
    }
  }
}

TEST(SignedTokens, PairingRevocationAndDisconnection) {
  const std::int64_t now = vectors_now();
  struct Case {
    std::string what;
    std::optional<std::string> pairing;
    std::string token;
    std::string console;  // the console-user check's outcome
    std::string device;   // the device check's outcome
  };
  const std::string ok_user = "user u-1 owner c-1";
  const std::string ok_device = "device hub-7 d-1";
  const std::vector<Case> cases = {
      {"no pairing: console", std::nullopt, "console", text(R::key_mismatch), text(R::key_mismatch)},
      {"no pairing: device", std::nullopt, "device", text(R::key_mismatch), text(R::key_mismatch)},
      {"console revoked by sub", R"({"tenant":"acme","revoked_ids":["u-1"]})", "console", text(R::disconnected),
       text(R::key_mismatch)},
      {"console revoked by jti", R"({"tenant":"acme","revoked_ids":["c-1"]})", "console", text(R::disconnected),
       text(R::key_mismatch)},
      {"device revoked by hub", R"({"tenant":"acme","revoked_ids":["hub-7"]})", "device", text(R::key_mismatch),
       text(R::disconnected)},
      {"device revoked by jti", R"({"tenant":"acme","revoked_ids":["d-1"]})", "device", text(R::key_mismatch),
       text(R::disconnected)},
      {"device without hub revoked by jti", R"({"tenant":"acme","revoked_ids":["d-2"]})", "device_no_hub",
       text(R::key_mismatch), text(R::disconnected)},
      {"other ids revoked", R"({"tenant":"acme","revoked_ids":["u-2","d-9"]})", "console", ok_user,
       text(R::key_mismatch)},
      {"disconnected: console refused", R"({"tenant":"acme","disconnected_at":1})", "console",
       text(R::disconnected), text(R::key_mismatch)},
      // A device token is never taken for a console user, so the disconnection does not touch it.
      {"disconnected: device passes", R"({"tenant":"acme","disconnected_at":1})", "device", text(R::key_mismatch),
       ok_device},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto identity = vectors_identity(c.pairing);
    ASSERT_TRUE(identity);
    EXPECT_EQ(console_outcome(*identity, vector_token(c.token), now), c.console);
    EXPECT_EQ(device_outcome(*identity, vector_token(c.token), now), c.device);
  }
}

TEST(SignedTokens, OnlyRoleForbiddenIsA403) {
  for (auto r : {R::key_mismatch, R::expired, R::other_tenant, R::disconnected, R::not_console_user, R::unknown_role,
                 R::lifetime_too_long}) {
    EXPECT_EQ(refusal_status(r), 401u);
  }
  EXPECT_EQ(refusal_status(R::role_forbidden), 403u);
}

}  // namespace
}  // namespace tavrel::adapters::token_guard
