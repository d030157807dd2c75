#pragma once
// One finished answer, as the usage report reads it.
#include <cstdint>
#include <optional>
#include <string>

#include "domain/chat/message.hpp"

namespace tavrel::domain {

struct TurnRecord {
  std::string thread_id;
  std::string thread_title;
  std::string message_id;
  std::int64_t ended_at_ms = 0;  // start of the answer plus its elapsed time, ms since the epoch
  std::int64_t elapsed_ms = 0;
  bool ok = false;  // the answer ended done
  std::optional<std::int64_t> context_tokens;
  std::optional<std::uint8_t> context_pct;
  std::optional<Usage> usage;
  std::string prompt;  // the user message before the answer; empty when there is none
};

}  // namespace tavrel::domain
