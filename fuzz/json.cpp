// The JSON reader, as every request body and stored file meets it: whatever reads writes back to text that reads
// as the same value.
#include <cstdint>
#include <string_view>

#include "quiet_log.hpp"
#include "support/core/json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  auto read = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read) return 0;
  auto again = json::parse(json::write(*read));
  if (!again || !(*again == *read)) __builtin_trap();
  return 0;
}
