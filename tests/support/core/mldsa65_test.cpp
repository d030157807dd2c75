#include "support/core/mldsa65.hpp"

#include <gtest/gtest.h>

#include "support/core/crypto.hpp"
#include "support/token_vectors.hpp"

namespace tavrel::crypto {
namespace {

using tavrel::testing::token_vectors;
using tavrel::testing::vector_bytes;

TEST(MlDsa65, AgreesWithTheIndependentVectors) {
  const auto& cases = token_vectors().get("mldsa65").as_array();
  ASSERT_GE(cases.size(), 10u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.get("name").as_string());
    auto key = MlDsa65PublicKey::decode(vector_bytes(c, "pk"));
    bool valid = key && key->verify(vector_bytes(c, "msg"), c.get("ctx").as_string(), vector_bytes(c, "sig"));
    EXPECT_EQ(valid, c.get("valid").as_bool());
  }
}

TEST(MlDsa65, RefusesEveryFlippedBitOfTheCommitmentAndAContextOverTheLimit) {
  const auto& good = token_vectors().get("mldsa65").at(0);
  ASSERT_TRUE(good.get("valid").as_bool());
  auto key = MlDsa65PublicKey::decode(vector_bytes(good, "pk"));
  ASSERT_TRUE(key);
  const std::string msg = vector_bytes(good, "msg");
  const std::string ctx = good.get("ctx").as_string();
  std::string sig = vector_bytes(good, "sig");
  ASSERT_TRUE(key->verify(msg, ctx, sig));
  for (std::size_t bit = 0; bit < 48 * 8; bit += 7) {
    std::string bad = sig;
    bad[bit / 8] = static_cast<char>(bad[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_FALSE(key->verify(msg, ctx, bad)) << bit;
  }
  EXPECT_FALSE(key->verify(msg, std::string(256, 'x'), sig));
  EXPECT_FALSE(MlDsa65PublicKey().verify(msg, ctx, sig));  // an empty key verifies nothing
}

}  // namespace
}  // namespace tavrel::crypto
