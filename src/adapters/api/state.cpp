#include "adapters/api/state.hpp"

#include "adapters/http/identity.hpp"

namespace tavrel::adapters::http_api {

std::shared_ptr<const token_guard::HubIdentity> ApiState::hub_identity() const {
  return identity ? identity->current() : nullptr;
}

std::int64_t ApiState::now_seconds() const {
  const std::int64_t ms = clock ? clock->now_ms()
                          : std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  return ms < 0 ? 0 : ms / 1000;
}

}  // namespace tavrel::adapters::http_api
