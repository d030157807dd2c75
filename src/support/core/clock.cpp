#include "support/core/clock.hpp"

#include <cstdio>
#include <cstdlib>

namespace tavrel {

std::int64_t epoch_ms(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() <= 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::shared_ptr<const Clock> required_clock(std::shared_ptr<const Clock> clock, const char* holder) {
  if (!clock) {
    std::fprintf(stderr, "internal error: %s was built without a clock\n", holder);
    std::abort();
  }
  return clock;
}

}  // namespace tavrel
