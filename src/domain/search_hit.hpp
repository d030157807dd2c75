#pragma once
// One message found by a search.
#include <cstdint>
#include <string>

namespace tavrel::domain {

struct SearchHit {
  std::string thread_id;
  std::string thread_title;  // the title the thread has at the time of the search
  std::string message_id;
  std::string author;  // the stored author text: "user", "agent" or "system"
  std::int64_t created_at_ms = 0;
  std::string snippet;  // a short text around the first match

  bool operator==(const SearchHit&) const = default;
};

}  // namespace tavrel::domain
