// A connection's frames as the HTTP/2 server's session hands them to its callbacks: header blocks (their fields
// counted with their overhead against the head limit, the connection ended past it), pseudo-headers, bodies assembled
// from DATA frames against the body limit and the announced content-length, Expect: 100-continue, resets and
// trailers. The input follows the client preface and an empty SETTINGS frame, which the harness sends first. See
// served_connection.hpp.
#include <cstdint>
#include <string>
#include <string_view>

#include "adapters/http/http2_server.hpp"
#include "quiet_log.hpp"
#include "served_connection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr char kEmptySettings[] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
  std::string input(tavrel::adapters::http::kHttp2Preface);
  input.append(kEmptySettings, sizeof kEmptySettings);
  input.append(reinterpret_cast<const char*>(data), size);
  tavrel::fuzz::serve_connection(input);
  return 0;
}
