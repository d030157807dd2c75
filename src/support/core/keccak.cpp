#include "support/core/keccak.hpp"

#include <bit>

namespace tavrel::crypto {
namespace {

constexpr std::array<std::uint64_t, 24> kRoundConstants = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};
constexpr std::array<int, 24> kRotations = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                            27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr std::array<int, 24> kLanes = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                                        15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

void permute(std::array<std::uint64_t, 25>& a) {
  for (std::uint64_t rc : kRoundConstants) {
    std::uint64_t c[5];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      std::uint64_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    std::uint64_t t = a[1];
    for (int i = 0; i < 24; ++i) {
      std::uint64_t next = a[kLanes[i]];
      a[kLanes[i]] = std::rotl(t, kRotations[i]);
      t = next;
    }
    for (int y = 0; y < 25; y += 5) {
      std::uint64_t row[5] = {a[y], a[y + 1], a[y + 2], a[y + 3], a[y + 4]};
      for (int x = 0; x < 5; ++x) a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
    }
    a[0] ^= rc;
  }
}

void xor_byte(std::array<std::uint64_t, 25>& a, std::size_t i, std::uint8_t b) {
  a[i / 8] ^= static_cast<std::uint64_t>(b) << (8 * (i % 8));
}

std::uint8_t get_byte(const std::array<std::uint64_t, 25>& a, std::size_t i) {
  return static_cast<std::uint8_t>(a[i / 8] >> (8 * (i % 8)));
}

}  // namespace

Shake::Shake(Strength strength) : rate_(strength == Strength::s128 ? 168 : 136) {}

void Shake::absorb(std::string_view bytes) {
  absorb(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

void Shake::absorb(const std::uint8_t* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    xor_byte(state_, offset_, bytes[i]);
    if (++offset_ == rate_) {
      permute(state_);
      offset_ = 0;
    }
  }
}

void Shake::finish() {
  xor_byte(state_, offset_, 0x1F);
  xor_byte(state_, rate_ - 1, 0x80);
  permute(state_);
  offset_ = 0;
  squeezing_ = true;
}

void Shake::squeeze(std::uint8_t* out, std::size_t n) {
  if (!squeezing_) finish();
  for (std::size_t i = 0; i < n; ++i) {
    if (offset_ == rate_) {
      permute(state_);
      offset_ = 0;
    }
    out[i] = get_byte(state_, offset_++);
  }
}

}  // namespace tavrel::crypto
