#pragma once
// The time source of the hub. Plain call, never waits.
#include <chrono>
#include <cstdint>
#include <memory>

namespace tavrel {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch.
  virtual std::int64_t now_ms() const = 0;
};

// A wall-clock time as milliseconds since the Unix epoch (whole milliseconds, the rest dropped), and 0 for a time
// before 1970: a system clock set that far back gives no negative times to the stores.
std::int64_t epoch_ms(std::chrono::system_clock::time_point t);

// The clock a holder cannot run without. A null clock is a programming error: it stops the process with a line
// naming the holder.
std::shared_ptr<const Clock> required_clock(std::shared_ptr<const Clock> clock, const char* holder);

}  // namespace tavrel
