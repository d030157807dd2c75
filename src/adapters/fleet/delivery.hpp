#pragma once
// Delivering one call to one node: the call frame goes on the node's out-queue, the call waits as pending under
// a fresh id (counted in flight on the node's current line) until the node's result frame, the end of its line
// or the time limit; a call frame still queued when the call ends is taken back out.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "adapters/fleet/hub.hpp"
#include "domain/fleet/access.hpp"
#include "support/core/json/json.hpp"

namespace tavrel::adapters::fleet {

struct CallOutcome {
  enum class Kind { answer, noline, dropped, late };
  Kind kind = Kind::noline;
  json::Value answer;  // the result frame with "node" and "rtt_ms" set, for an answer

  // "answer", "noline", "dropped", "late".
  std::string_view word() const;
  // The text of a fan-out element ("줄 없음" ...); empty for an answer.
  std::string_view text() const;
};

boost::asio::awaitable<CallOutcome> call_node(FleetHub& hub, std::string node, domain::fleet_access::Verb verb,
                                              json::Value args, std::chrono::milliseconds limit);

}  // namespace tavrel::adapters::fleet
