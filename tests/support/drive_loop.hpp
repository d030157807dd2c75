#pragma once
// Runs a test's loop a little at a time until a condition holds, while work completes on the blocking pool.
#include <chrono>
#include <functional>

#include <boost/asio/io_context.hpp>

namespace tavrel::testing {

// Runs `io` until `done` holds; false once `limit` has passed without it.
inline bool drive_loop(boost::asio::io_context& io, const std::function<bool()>& done,
                       std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.restart();
    io.run_one_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tavrel::testing
