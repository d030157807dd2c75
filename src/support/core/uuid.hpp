#pragma once
// Record ids: time-ordered UUID version 7 in lower-case hyphenated text (36 characters), so that plain byte
// order of the texts is creation order. Within one process every id is greater than the one before, even
// inside one millisecond and when the clock steps back.
#include <cstdint>
#include <mutex>
#include <string>

#include "support/core/clock.hpp"

namespace tavrel {

class UuidV7Generator {
 public:
  // The clock must outlive the generator.
  explicit UuidV7Generator(const Clock& clock) : clock_(clock) {}

  // A new id, greater than every id this generator gave before. Thread-safe.
  std::string next();

 private:
  const Clock& clock_;
  std::mutex mutex_;
  std::int64_t last_ms_ = -1;  // time stamp of the last id (may run ahead of the clock)
  std::uint64_t counter_ = 0;  // 42-bit counter inside last_ms_
};

// A new id from the process-wide generator on the system clock.
std::string new_id();

// A random (version 4) UUID in lower-case hyphenated text, for request ids and temporary names.
std::string new_uuid_v4();

}  // namespace tavrel
