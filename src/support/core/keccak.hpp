#pragma once
// SHAKE128 and SHAKE256 with incremental squeezing, which the signature checks need for their rejection
// sampling (OpenSSL 3.0 can only squeeze once).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavrel::crypto {

class Shake {
 public:
  enum class Strength { s128, s256 };
  explicit Shake(Strength strength);

  // Absorbs more input; only before the first squeeze.
  void absorb(std::string_view bytes);
  void absorb(const std::uint8_t* bytes, std::size_t n);
  // Writes the next n output bytes (the first call pads and closes the input).
  void squeeze(std::uint8_t* out, std::size_t n);

 private:
  void finish();

  std::array<std::uint64_t, 25> state_{};
  std::size_t rate_;      // bytes per block: 168 or 136
  std::size_t offset_ = 0;  // position inside the current block
  bool squeezing_ = false;
};

}  // namespace tavrel::crypto
