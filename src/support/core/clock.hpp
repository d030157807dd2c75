#pragma once
// The time source of the hub. Plain call, never waits.
#include <cstdint>

namespace tavrel {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch.
  virtual std::int64_t now_ms() const = 0;
};

}  // namespace tavrel
