#pragma once
// SHA-1 for keys of caches (never for a security check).
#include <string>
#include <string_view>

namespace tavrel::crypto {

// The digest as 40 lower-case hex digits.
std::string sha1_hex(std::string_view data);

}  // namespace tavrel::crypto
