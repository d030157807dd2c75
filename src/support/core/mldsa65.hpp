#pragma once
// ML-DSA-65 signature verification (FIPS 204, the pure form: the message is prefixed with a zero byte, the
// context's length and the context). Verification only: the hub never signs.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace tavrel::crypto {

namespace mldsa65 {
inline constexpr std::size_t kPublicKeySize = 1952;
inline constexpr std::size_t kSignatureSize = 3309;
inline constexpr std::size_t kMaxContextSize = 255;
}  // namespace mldsa65

// A decoded public key with its expanded matrix, so that repeated checks against one key skip that work.
class MlDsa65PublicKey {
 public:
  // None unless the bytes are exactly 1,952 long.
  static std::optional<MlDsa65PublicKey> decode(std::string_view bytes);

  // Whether `signature` is a valid signature of `message` under this key with this context (at most 255
  // bytes). A signature of the wrong length or with a malformed hint is simply invalid.
  bool verify(std::string_view message, std::string_view context, std::string_view signature) const;

  struct Expanded;

 private:
  std::shared_ptr<const Expanded> key_;
};

}  // namespace tavrel::crypto
