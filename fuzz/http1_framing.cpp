// A connection's bytes as the HTTP/1.1 server reads them: request heads (the framing the server trusts: one Host,
// a Transfer-Encoding only when it ends in chunked, the announced Content-Length; their fields counted with their
// overhead against the head limit), bodies of known length and chunked ones (counted past the body limit to their
// end; their size lines, extensions included, and trailer sections within their bounds), Expect: 100-continue,
// requests refused by their head or served without their body, and pipelined requests one after another. See
// served_connection.hpp.
#include <cstdint>
#include <string_view>

#include "quiet_log.hpp"
#include "served_connection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // What does not begin as an HTTP/2 preface is read as HTTP/1.1; the preface itself is left to fuzz_http2_frames.
  if (input.starts_with("PRI ")) return 0;
  tavrel::fuzz::serve_connection(input);
  return 0;
}
