// Header values the hub reads itself: a Host for the loopback rule, multipart parameters and their RFC 5987
// values, the upload's Content-Type, and a terminal client's resize text.
#include <cstdint>
#include <string_view>

#include "adapters/api/api.hpp"
#include "adapters/http/multipart_form.hpp"
#include "adapters/terminal/socket.hpp"
#include "quiet_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::adapters;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)http_api::is_loopback_host(text);
  (void)multipart::boundary_of(text);
  (void)multipart::header_parameter(text, "filename");
  (void)multipart::decode_ext_value(text);
  (void)terminal::resize_request(text);
  return 0;
}
