#include "support/core/crypto.hpp"

#include <gtest/gtest.h>

#include "support/token_vectors.hpp"

namespace tavrel::crypto {
namespace {

TEST(Crypto, Sha256KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256("abc").size(), 32u);
  EXPECT_EQ(hex_lower(sha256("abc")), sha256_hex("abc"));
}

TEST(Crypto, HmacSha256KnownVectors) {
  // RFC 4231 test cases 1 and 2.
  EXPECT_EQ(hex_lower(hmac_sha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex_lower(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex_lower(hmac_sha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Crypto, Base64RoundTripsAllLengths) {
  std::string bytes;
  for (int i = 0; i < 70; ++i) {
    EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes) << i;
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes) << i;
    bytes += static_cast<char>(i * 37 + 250);
  }
}

TEST(Crypto, Base64Alphabets) {
  const std::string b("\xfb\xff\xbf", 3);
  EXPECT_EQ(base64url_encode(b), "-_-_");
  EXPECT_EQ(base64_encode(b), "+/+/");
  EXPECT_EQ(base64url_encode("a"), "YQ");
  EXPECT_EQ(base64_encode("a"), "YQ==");
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_EQ(base64url_decode("-_-_"), b);
  EXPECT_EQ(base64_decode("+/+/"), b);
}

TEST(Crypto, Base64DecodingRejectsMalformedText) {
  const char* bad_url[] = {"YQ==", "Y", "+/+/", "Y Q", "YR", "YWJ\n", "YQ=", "é"};
  for (const char* t : bad_url) EXPECT_EQ(base64url_decode(t), std::nullopt) << t;
  const char* bad_std[] = {"YQ", "YQ=", "-_-_", "Y===", "YQ=A", "YWJD====", "YR=="};
  for (const char* t : bad_std) EXPECT_EQ(base64_decode(t), std::nullopt) << t;
  EXPECT_EQ(base64url_decode(""), "");
  EXPECT_EQ(base64_decode(""), "");
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("secret", "secret"));
  EXPECT_FALSE(constant_time_equal("secret", "secreT"));
  EXPECT_FALSE(constant_time_equal("secret", "secret2"));
  EXPECT_FALSE(constant_time_equal("", "x"));
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(constant_time_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(Crypto, SecretTokensAreFreshUrlSafeAndCarry32Bytes) {
  const std::string a = new_secret_token(), b = new_secret_token();
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  auto raw = base64url_decode(a);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 32u);
  EXPECT_EQ(random_bytes(0), "");
  EXPECT_EQ(random_bytes(100).size(), 100u);
}

using tavrel::testing::token_vectors;
using tavrel::testing::vector_bytes;

TEST(Ed25519, AgreesWithTheVectorsAndWantsACanonicalS) {
  const auto& cases = token_vectors().get("ed25519").as_array();
  ASSERT_GE(cases.size(), 5u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.get("name").as_string());
    auto key = Ed25519PublicKey::decode(vector_bytes(c, "pk"));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->verify(vector_bytes(c, "msg"), vector_bytes(c, "sig")), c.get("valid").as_bool());
  }
  const auto& good = cases.at(0);
  auto key = Ed25519PublicKey::decode(vector_bytes(good, "pk"));
  std::string sig = vector_bytes(good, "sig");
  EXPECT_FALSE(key->verify(vector_bytes(good, "msg"), sig.substr(0, 63)));
  EXPECT_FALSE(key->verify(vector_bytes(good, "msg"), sig + "x"));
  EXPECT_FALSE(Ed25519PublicKey::decode(std::string(31, 'a')));
  EXPECT_FALSE(Ed25519PublicKey::decode(std::string(33, 'a')));
}

}  // namespace
}  // namespace tavrel::crypto
