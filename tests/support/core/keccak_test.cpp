#include "support/core/keccak.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>

#include "support/core/crypto.hpp"

namespace tavrel::crypto {
namespace {

std::string openssl_shake(const EVP_MD* md, std::string_view input, std::size_t n) {
  std::string out(n, '\0');
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, input.data(), input.size());
  EVP_DigestFinalXOF(ctx, reinterpret_cast<unsigned char*>(out.data()), n);
  EVP_MD_CTX_free(ctx);
  return out;
}

TEST(Shake, MatchesOpenSslAcrossBlockEdgesWhenSqueezedInSteps) {
  // Inputs and outputs around the rates (136 and 168 bytes), squeezed in uneven steps.
  for (auto [strength, md] : {std::pair{Shake::Strength::s128, EVP_shake128()},
                              std::pair{Shake::Strength::s256, EVP_shake256()}}) {
    for (std::size_t len : {0u, 1u, 135u, 136u, 137u, 167u, 168u, 169u, 500u}) {
      std::string input(len, '\0');
      for (std::size_t i = 0; i < len; ++i) input[i] = static_cast<char>(i * 13 + 7);
      Shake shake(strength);
      shake.absorb(input.substr(0, len / 3));
      shake.absorb(input.substr(len / 3));
      std::string got(700, '\0');
      auto* p = reinterpret_cast<std::uint8_t*>(got.data());
      for (std::size_t done = 0, step = 1; done < got.size(); done += step, step = step * 3 + 1) {
        shake.squeeze(p + done, std::min(step, got.size() - done));
      }
      EXPECT_EQ(hex_lower(got), hex_lower(openssl_shake(md, input, got.size()))) << len;
    }
  }
}

}  // namespace
}  // namespace tavrel::crypto
