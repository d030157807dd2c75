#include "support/async/allocator.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <malloc.h>

#include "support/async/blocking.hpp"

namespace tavrel::async {

void tune_allocator() {
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 1024 * 1024); });
}

void give_back_freed_memory(void (*trim)()) {
  // This thread's own arena first, and on this thread, since the arena is the thread's: a trim madvises the free
  // blocks in an arena's bins but leaves the top of a per-thread arena alone, and the small blocks a reading freed
  // gather there as fast blocks, merged only later. Taking and freeing a block of some size (below the mmap bound
  // tune_allocator sets, so that it comes from the arena) merges them into that top and shrinks the arena: without
  // it a large reading of many small values left tens of MiB resident on its loop's arena. It writes none of the
  // block's pages and runs once per large request.
  thread_local void* volatile nudge = nullptr;
  nudge = std::malloc(256 * 1024);
  std::free(nudge);
  // The trim walks every arena (locking each while it does): never on the caller's loop, and one at a time.
  static std::atomic<bool> busy{false};
  if (busy.exchange(true)) return;
  post_blocking([trim] {
    if (trim) {
      trim();
    } else {
      malloc_trim(0);
    }
    busy = false;
  });
}

}  // namespace tavrel::async
