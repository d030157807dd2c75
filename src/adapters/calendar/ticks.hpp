#pragma once
// The monotonic time the calendar and inbox caches age by; tests pass their own.
#include <chrono>
#include <cstdint>
#include <functional>

namespace tavrel::adapters::calendar_ticks {

using SteadyMs = std::function<std::int64_t()>;

inline std::int64_t steady_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace tavrel::adapters::calendar_ticks
