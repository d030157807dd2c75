#include "support/core/clock.hpp"

#include <cstdio>
#include <cstdlib>

namespace tavrel {

std::shared_ptr<const Clock> required_clock(std::shared_ptr<const Clock> clock, const char* holder) {
  if (!clock) {
    std::fprintf(stderr, "internal error: %s was built without a clock\n", holder);
    std::abort();
  }
  return clock;
}

}  // namespace tavrel
