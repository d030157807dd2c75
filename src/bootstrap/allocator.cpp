#include "bootstrap/allocator.hpp"

#include <mutex>

#include <malloc.h>

namespace tavrel::bootstrap {

void tune_allocator() {
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 1024 * 1024); });
}

}  // namespace tavrel::bootstrap
