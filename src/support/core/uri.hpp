#pragma once
// Percent-encoding of texts placed in URLs and header parameters, and the decoding of URL pieces.
#include <string>
#include <string_view>

namespace tavrel::uri {

// Every byte except the RFC 3986 unreserved characters (A-Z, a-z, 0-9, "-", ".", "_", "~") becomes "%" and
// two upper-case hex digits; each byte of a multi-byte UTF-8 character on its own, "/" included. The result
// is plain visible ASCII, safe in a URL path, a query value and an RFC 5987 header parameter.
std::string encode(std::string_view s);

// Percent-decodes a path segment, a query piece or a part of a connection URL. A "%" not followed by two hex
// digits stays as it is; "+" is left alone. The result may not be valid UTF-8.
std::string decode(std::string_view s);

}  // namespace tavrel::uri
