#include "support/core/mldsa65.hpp"

#include <algorithm>
#include <cstring>

#include "support/core/keccak.hpp"

namespace tavrel::crypto {
namespace {

constexpr std::int32_t kQ = 8380417;
constexpr int kN = 256;
constexpr int kK = 6;  // rows of the matrix
constexpr int kL = 5;  // columns of the matrix
constexpr int kD = 13;
constexpr int kTau = 49;
constexpr std::int32_t kGamma1 = 1 << 19;
constexpr std::int32_t kGamma2 = (kQ - 1) / 32;
constexpr std::int32_t kBeta = kTau * 4;  // tau * eta
constexpr int kOmega = 55;
constexpr std::size_t kCommitmentSize = 48;  // lambda / 4
constexpr std::size_t kZPolySize = 640;       // 20 bits per coefficient
constexpr std::size_t kT1PolySize = 320;      // 10 bits per coefficient
constexpr std::size_t kW1PolySize = 128;      // 4 bits per coefficient
static_assert(kCommitmentSize + kL * kZPolySize + kOmega + kK == mldsa65::kSignatureSize);
static_assert(32 + kK * kT1PolySize == mldsa65::kPublicKeySize);

using Poly = std::array<std::int32_t, kN>;  // coefficients in [0, q)

constexpr std::int32_t reduce(std::int64_t x) {
  std::int64_t r = x % kQ;
  return static_cast<std::int32_t>(r < 0 ? r + kQ : r);
}

constexpr std::int32_t mul(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::int64_t>(a) * b % kQ);
}

// zeta^bitrev8(k) for the 512th root of unity zeta = 1753.
constexpr std::array<std::int32_t, kN> make_zetas() {
  std::array<std::int32_t, kN> out{};
  for (int k = 0; k < kN; ++k) {
    int rev = 0;
    for (int b = 0; b < 8; ++b) rev |= ((k >> b) & 1) << (7 - b);
    std::int32_t v = 1;
    for (int i = 0; i < rev; ++i) v = mul(v, 1753);
    out[k] = v;
  }
  return out;
}
constexpr auto kZetas = make_zetas();

void ntt(Poly& w) {
  int m = 0;
  for (int len = 128; len >= 1; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      std::int32_t z = kZetas[++m];
      for (int j = start; j < start + len; ++j) {
        std::int32_t t = mul(z, w[j + len]);
        w[j + len] = reduce(static_cast<std::int64_t>(w[j]) - t);
        w[j] = reduce(static_cast<std::int64_t>(w[j]) + t);
      }
    }
  }
}

void inverse_ntt(Poly& w) {
  int m = kN;
  for (int len = 1; len < kN; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      std::int32_t z = kQ - kZetas[--m];
      for (int j = start; j < start + len; ++j) {
        std::int32_t t = w[j];
        w[j] = reduce(static_cast<std::int64_t>(t) + w[j + len]);
        w[j + len] = mul(z, reduce(static_cast<std::int64_t>(t) - w[j + len]));
      }
    }
  }
  constexpr std::int32_t kInverse256 = 8347681;
  for (auto& c : w) c = mul(c, kInverse256);
}

// Reads `bits`-bit little-endian fields, one per coefficient.
template <int Bits>
std::uint32_t field(const std::uint8_t* p, int i) {
  std::size_t bit = static_cast<std::size_t>(i) * Bits;
  std::uint64_t v = 0;
  for (std::size_t b = 0; b < (Bits + 7) / 8 + 1 && bit / 8 + b < static_cast<std::size_t>(kN * Bits / 8); ++b) {
    v |= static_cast<std::uint64_t>(p[bit / 8 + b]) << (8 * b);
  }
  return static_cast<std::uint32_t>((v >> (bit % 8)) & ((1u << Bits) - 1));
}

// Matrix entry (r, s) sampled uniformly in the NTT domain from SHAKE128(rho || s || r).
Poly rej_ntt_poly(const std::uint8_t* rho, int r, int s) {
  Shake g(Shake::Strength::s128);
  g.absorb(rho, 32);
  const std::uint8_t idx[2] = {static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(r)};
  g.absorb(idx, 2);
  Poly a{};
  int j = 0;
  std::uint8_t block[168];
  while (j < kN) {
    g.squeeze(block, sizeof block);
    for (std::size_t i = 0; i + 3 <= sizeof block && j < kN; i += 3) {
      std::int32_t z = block[i] | block[i + 1] << 8 | (block[i + 2] & 0x7F) << 16;
      if (z < kQ) a[j++] = z;
    }
  }
  return a;
}

// The challenge: tau coefficients of +1 or -1, the rest 0.
Poly sample_in_ball(const std::uint8_t* seed) {
  Shake h(Shake::Strength::s256);
  h.absorb(seed, kCommitmentSize);
  std::uint8_t sign_bytes[8];
  h.squeeze(sign_bytes, 8);
  std::uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= static_cast<std::uint64_t>(sign_bytes[i]) << (8 * i);
  Poly c{};
  for (int i = kN - kTau; i < kN; ++i) {
    std::uint8_t j = 0;
    do {
      h.squeeze(&j, 1);
    } while (j > i);
    c[i] = c[j];
    c[j] = (signs & 1) ? kQ - 1 : 1;
    signs >>= 1;
  }
  return c;
}

// The high part of r after applying the hint bit (0 .. 15).
std::int32_t use_hint(bool hint, std::int32_t r) {
  std::int32_t r0 = r % (2 * kGamma2);
  if (r0 > kGamma2) r0 -= 2 * kGamma2;
  std::int32_t r1 = 0;
  if (r - r0 == kQ - 1) {
    r1 = 0;
    r0 -= 1;
  } else {
    r1 = (r - r0) / (2 * kGamma2);
  }
  if (!hint) return r1;
  constexpr std::int32_t m = (kQ - 1) / (2 * kGamma2);
  return r0 > 0 ? (r1 + 1) % m : (r1 - 1 + m) % m;
}

// Hint bits per row; false when the encoding is malformed.
bool unpack_hints(const std::uint8_t* y, std::array<std::array<bool, kN>, kK>& h) {
  int index = 0;
  for (int i = 0; i < kK; ++i) {
    h[i].fill(false);
    int end = y[kOmega + i];
    if (end < index || end > kOmega) return false;
    int first = index;
    for (; index < end; ++index) {
      if (index > first && y[index - 1] >= y[index]) return false;
      h[i][y[index]] = true;
    }
  }
  for (int i = index; i < kOmega; ++i) {
    if (y[i] != 0) return false;
  }
  return true;
}

}  // namespace

struct MlDsa65PublicKey::Expanded {
  std::array<std::uint8_t, 64> tr{};             // SHAKE256 of the encoded key
  std::array<std::array<Poly, kL>, kK> a_hat{};  // the matrix, NTT domain
  std::array<Poly, kK> t1_hat{};                 // t1 * 2^d, NTT domain
};

std::optional<MlDsa65PublicKey> MlDsa65PublicKey::decode(std::string_view bytes) {
  if (bytes.size() != mldsa65::kPublicKeySize) return std::nullopt;
  const auto* pk = reinterpret_cast<const std::uint8_t*>(bytes.data());
  auto e = std::make_shared<Expanded>();
  for (int r = 0; r < kK; ++r) {
    for (int s = 0; s < kL; ++s) e->a_hat[r][s] = rej_ntt_poly(pk, r, s);
    const std::uint8_t* packed = pk + 32 + r * kT1PolySize;
    for (int i = 0; i < kN; ++i) e->t1_hat[r][i] = static_cast<std::int32_t>(field<10>(packed, i) << kD);
    ntt(e->t1_hat[r]);
  }
  Shake h(Shake::Strength::s256);
  h.absorb(bytes);
  h.squeeze(e->tr.data(), e->tr.size());
  MlDsa65PublicKey key;
  key.key_ = std::move(e);
  return key;
}

bool MlDsa65PublicKey::verify(std::string_view message, std::string_view context,
                              std::string_view signature) const {
  if (!key_ || signature.size() != mldsa65::kSignatureSize || context.size() > mldsa65::kMaxContextSize) {
    return false;
  }
  const auto* sig = reinterpret_cast<const std::uint8_t*>(signature.data());
  const std::uint8_t* c_tilde = sig;

  std::array<std::array<bool, kN>, kK> hints;
  if (!unpack_hints(sig + kCommitmentSize + kL * kZPolySize, hints)) return false;

  std::array<Poly, kL> z_hat;
  for (int s = 0; s < kL; ++s) {
    const std::uint8_t* packed = sig + kCommitmentSize + s * kZPolySize;
    for (int i = 0; i < kN; ++i) {
      std::int32_t v = kGamma1 - static_cast<std::int32_t>(field<20>(packed, i));
      if (v >= kGamma1 - kBeta || v <= -(kGamma1 - kBeta)) return false;
      z_hat[s][i] = reduce(v);
    }
    ntt(z_hat[s]);
  }

  std::uint8_t mu[64];
  {
    Shake h(Shake::Strength::s256);
    h.absorb(key_->tr.data(), key_->tr.size());
    const std::uint8_t prefix[2] = {0, static_cast<std::uint8_t>(context.size())};
    h.absorb(prefix, 2);
    h.absorb(context);
    h.absorb(message);
    h.squeeze(mu, sizeof mu);
  }

  Poly c_hat = sample_in_ball(c_tilde);
  ntt(c_hat);

  Shake out(Shake::Strength::s256);
  out.absorb(mu, sizeof mu);
  for (int r = 0; r < kK; ++r) {
    Poly w{};
    for (int i = 0; i < kN; ++i) {
      std::int64_t acc = 0;
      for (int s = 0; s < kL; ++s) acc += static_cast<std::int64_t>(key_->a_hat[r][s][i]) * z_hat[s][i] % kQ;
      acc -= static_cast<std::int64_t>(c_hat[i]) * key_->t1_hat[r][i] % kQ;
      w[i] = reduce(acc);
    }
    inverse_ntt(w);
    std::uint8_t packed[kW1PolySize];
    for (int i = 0; i < kN; i += 2) {
      packed[i / 2] = static_cast<std::uint8_t>(use_hint(hints[r][i], w[i]) |
                                                use_hint(hints[r][i + 1], w[i + 1]) << 4);
    }
    out.absorb(packed, sizeof packed);
  }
  std::uint8_t c_check[kCommitmentSize];
  out.squeeze(c_check, sizeof c_check);
  return std::equal(c_check, c_check + kCommitmentSize, c_tilde);
}

}  // namespace tavrel::crypto
