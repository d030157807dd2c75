#include "adapters/api/state.hpp"

#include "adapters/http/identity.hpp"

namespace tavrel::adapters::http_api {

ApiState::ApiState(std::shared_ptr<const Clock> clock) : clock(required_clock(std::move(clock), "an ApiState")) {}

std::shared_ptr<const token_guard::HubIdentity> ApiState::hub_identity() const {
  return identity ? identity->current() : nullptr;
}

std::int64_t ApiState::now_seconds() const {
  const std::int64_t ms = now_ms();
  return ms < 0 ? 0 : ms / 1000;
}

}  // namespace tavrel::adapters::http_api
