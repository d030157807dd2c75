#pragma once
// A count of the writes made to the thread, message and attachment stores. The list answers of the threads API
// keep their validators keyed by it: while it stands still, a list read now gives the bytes it gave before, so a
// client that holds that list's ETag is answered without reading the store.
#include <atomic>
#include <cstdint>
#include <memory>

#include "app/ports/stores.hpp"

namespace tavrel::app {

class WriteVersion {
 public:
  std::uint64_t now() const { return count_.load(std::memory_order_acquire); }
  void bump() { count_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

// The stores with their thread, message and attachment stores wrapped so that every write bumps `version` once
// it has ended (whether it succeeded, failed or was abandoned). A reader that takes the version before it reads
// therefore never files what it read under a version that a write it missed could still hold. Reads pass
// straight through; the preference and queue stores are handed on as they are.
Stores counting_writes(Stores stores, std::shared_ptr<WriteVersion> version);

}  // namespace tavrel::app
