#include "adapters/api/state.hpp"

namespace tavrel::adapters::http_api {

std::int64_t ApiState::now_seconds() const {
  const std::int64_t ms = clock ? clock->now_ms()
                          : std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  return ms < 0 ? 0 : ms / 1000;
}

}  // namespace tavrel::adapters::http_api
