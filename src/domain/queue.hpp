#pragma once
// A user message waiting in a thread's send queue.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::domain {

struct Queued {
  std::string id;
  std::string thread_id;
  std::string text;
  std::vector<std::string> attachments;  // attachment ids
  std::optional<std::string> client_id;
  std::int64_t created_at_ms = 0;
};

}  // namespace tavrel::domain
