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

// The fleet secrets (grant and device-key hashes, the HQ-ops header) are compared with it too.
TEST(Crypto, ConstantTimeEqualityOfSecrets) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_FALSE(constant_time_equal("ab", "abc"));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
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

// ---- SipHash-1-3 ----

namespace tavrel::crypto {
namespace {

// A plain second implementation, written from the algorithm's description, to compare the library's with.
std::uint64_t reference_siphash13(std::string_view key, std::string_view data) {
  auto word = [](std::string_view s, std::size_t at) {
    std::uint64_t w = 0;
    for (std::size_t i = 8; i-- > 0;) w = w << 8 | static_cast<unsigned char>(s[at + i]);
    return w;
  };
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  std::uint64_t k0 = word(key, 0), k1 = word(key, 8);
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  std::size_t whole = data.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) {
    std::uint64_t m = word(data, at);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xff) << 56;
  for (std::size_t i = 0; i < data.size() - whole; ++i) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[whole + i])) << (8 * i);
  }
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

TEST(Crypto, SipHash13MatchesTheOpensslToolAndASecondImplementation) {
  const std::string zero_key(16, '\0');
  // `openssl mac -macopt hexkey:00..00 -macopt size:8 -macopt c-rounds:1 -macopt d-rounds:3 SIPHASH` of "[]"
  // and the byte 0xFF prints F48F6C8365DD0479, the little-endian bytes of this number.
  EXPECT_EQ(siphash13(zero_key, std::string("[]\xff", 3)), 0x7904dd65836c8ff4ULL);
  std::string key;
  for (int i = 0; i < 16; ++i) key += static_cast<char>(i);
  std::string data;
  for (int n = 0; n < 40; ++n) {  // every tail length, several whole blocks
    EXPECT_EQ(siphash13(key, data), reference_siphash13(key, data)) << n;
    EXPECT_EQ(siphash13(zero_key, data), reference_siphash13(zero_key, data)) << n;
    data += static_cast<char>(n * 71 + 13);
  }
}

}  // namespace
}  // namespace tavrel::crypto
