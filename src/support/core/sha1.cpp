#include "support/core/sha1.hpp"

#include <array>
#include <cstdlib>

#include <openssl/evp.h>

#include "support/core/crypto.hpp"

namespace tavrel::crypto {

std::string sha1_hex(std::string_view data) {
  std::array<unsigned char, 20> md{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha1(), nullptr) != 1 || len != md.size()) {
    std::abort();
  }
  return hex_lower(std::string_view(reinterpret_cast<const char*>(md.data()), md.size()));
}

}  // namespace tavrel::crypto
