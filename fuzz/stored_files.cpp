// Files the hub reads at start or on request: the fleet state and the hub identity.
#include <cstdint>
#include <string_view>

#include "adapters/http/identity.hpp"
#include "domain/fleet/state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)domain::fleet::read_state(text);
  (void)adapters::token_guard::parse_hub_identity(text);
  return 0;
}
