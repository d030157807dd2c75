#include "support/async/blocking.hpp"

#include <algorithm>
#include <thread>

namespace tavrel::async {

boost::asio::thread_pool& blocking_pool() {
  // Blocking jobs wait on disks and children, not on the CPU: size the pool beyond the core count.
  static boost::asio::thread_pool pool(std::max(8u, 4 * std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace tavrel::async
