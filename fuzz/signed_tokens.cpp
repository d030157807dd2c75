// Signed device and console-user tokens as a Bearer value brings them, checked against the committed vectors'
// identity at the vectors' time.
#include <cstdint>
#include <string_view>

#include "quiet_log.hpp"
#include "token_vectors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::adapters::token_guard;
  const std::string_view token(reinterpret_cast<const char*>(data), size);
  const auto& v = tavrel::fuzz::token_vectors();
  (void)check_device_token(*v.identity, token, v.now);
  (void)check_console_user(*v.identity, token, v.now);
  return 0;
}
