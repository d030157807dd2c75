#include "adapters/http/body_budget.hpp"

#include <atomic>
#include <cstdlib>

#include <malloc.h>

#include "support/async/blocking.hpp"

namespace tavrel::adapters::http {

void give_back_freed_memory(void (*trim)()) {
  // This thread's own arena first: a trim leaves its top alone, where what a reading freed gathers, but freeing a
  // block of some size here makes the allocator merge the freed blocks into that top and shrink the arena.
  thread_local void* volatile nudge = nullptr;
  nudge = std::malloc(256 * 1024);
  std::free(nudge);
  // The trim walks every arena (locking each while it does): never on the caller's loop, and one at a time.
  static std::atomic<bool> busy{false};
  if (busy.exchange(true)) return;
  async::post_blocking([trim] {
    if (trim) {
      trim();
    } else {
      malloc_trim(0);
    }
    busy = false;
  });
}

}  // namespace tavrel::adapters::http
