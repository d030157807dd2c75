#pragma once
// The time source of the hub. Plain call, never waits.
#include <cstdint>
#include <memory>

namespace tavrel {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch.
  virtual std::int64_t now_ms() const = 0;
};

// The clock a holder cannot run without. A null clock is a programming error: it stops the process with a line
// naming the holder.
std::shared_ptr<const Clock> required_clock(std::shared_ptr<const Clock> clock, const char* holder);

}  // namespace tavrel
