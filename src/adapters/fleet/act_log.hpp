#pragma once
// Where the act lines of fleet state changes go: the fleet audit log (AuditLog). Plain blocking calls, made on
// the blocking pool.
#include <string_view>

namespace tavrel::adapters::fleet {

class ActLog {
 public:
  virtual ~ActLog() = default;
  // Writes one act line (compact JSON, no line feed) to the audit log and to the acts' own log, each flushed to
  // disk; false when either write failed.
  virtual bool write_act(std::string_view line) = 0;
  // The same for a line a crash may have left unwritten: written only to the logs whose last lines lack it.
  virtual bool mend_act(std::string_view line) = 0;
};

}  // namespace tavrel::adapters::fleet
