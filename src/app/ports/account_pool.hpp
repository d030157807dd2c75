#pragma once
// How the limits view sees the pool of vendor accounts the engine runs under.
#include <vector>

#include "domain/usage/claude_account.hpp"

namespace tavrel::app {

// Both operations are plain calls that read in-memory state.
class AccountPool {
 public:
  virtual ~AccountPool() = default;
  // One status per configured account, in configured order.
  virtual std::vector<domain::AccountStatus> statuses() = 0;
  // Ends the rest of the program's own login account, when it has no stored token (the weekly figures show
  // room left).
  virtual void refresh_rest() = 0;
};

}  // namespace tavrel::app
