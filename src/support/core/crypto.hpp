#pragma once
// Small crypto helpers over OpenSSL. Byte strings are std::string (any bytes); texts say so in their name.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::crypto {

// SHA-256: 32 raw bytes, or 64 lower-case hex digits.
std::string sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

// HMAC-SHA256: 32 raw bytes.
std::string hmac_sha256(std::string_view key, std::string_view data);

// SipHash-1-3 (one compression round, three finalisation rounds) of `data` under a 16-byte key, its 8 bytes
// read as a little-endian number. A key of another size ends the process (a programming fault).
std::uint64_t siphash13(std::string_view key16, std::string_view data);

// Lower-case hex of any bytes.
std::string hex_lower(std::string_view bytes);

// URL-safe base64 ("-", "_") without padding. Decoding is strict: no padding, no blanks, no other
// characters, no non-zero spare bits; none on any of these.
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

// Standard base64 ("+", "/") with "=" padding. Decoding requires the padding and is otherwise as strict.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

// Bytes from the operating system's random source. A broken random source ends the process: the hub must
// never hand out a key or token made from anything weaker.
void fill_random(void* out, std::size_t n);
std::string random_bytes(std::size_t n);

// Equality of two byte strings in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

// An Ed25519 public key (RFC 8032) for verifying signatures; the signature's S must be canonical.
class Ed25519PublicKey {
 public:
  // None unless the bytes are exactly 32 long.
  static std::optional<Ed25519PublicKey> decode(std::string_view bytes);
  // Whether `signature` (64 bytes) signs `message` under this key. A key that is not a point on the curve
  // verifies nothing.
  bool verify(std::string_view message, std::string_view signature) const;

 private:
  std::shared_ptr<void> key_;  // the OpenSSL key
};

// A new secret (device key, grant token ...): 32 random bytes in URL-safe base64 without padding (43 chars).
std::string new_secret_token();

}  // namespace tavrel::crypto
