#pragma once
// A conversation of the hub.
#include <cstdint>
#include <string>

#include "domain/display.hpp"

namespace tavrel::domain {

enum class ThreadState { running, idle, failed };

struct Thread {
  std::string id;  // UUID v7 text
  std::string title;
  ThreadState state = ThreadState::idle;
  std::string preview;
  std::int64_t updated_at_ms = 0;  // ms since the epoch
  std::uint32_t message_count = 0;
  Display marks;
};

}  // namespace tavrel::domain
