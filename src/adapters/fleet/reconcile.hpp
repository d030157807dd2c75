#pragma once
// The reconcile loop: at every interval, or at once when woken (a desired state changed, a hold was lifted, a
// node with a desired state registered or reported), it asks each reachable, unheld, attached node to set every
// attribute that drifts from its desired state, one write call at a time. A failed attribute waits out its
// back-off before the next try; every attempt is audited and published as a "reconcile" event.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "adapters/fleet/audit_log.hpp"
#include "adapters/fleet/hub.hpp"
#include "support/async/async_clock.hpp"
#include "support/async/task.hpp"
#include "support/core/json/json.hpp"

namespace tavrel::adapters::fleet {

// How long one write call may wait for the node's answer.
inline constexpr std::chrono::milliseconds kReconcileCallLimit{30'000};

struct ReconcileWork {
  std::string node;
  std::string key;
  json::Value want;
  bool operator==(const ReconcileWork&) const = default;
};

// The attempts due at `now_ms`, in node then attribute order (the caller holds the lock).
std::vector<ReconcileWork> reconcile_work(const HubState& state, std::int64_t now_ms);

struct Reconciler {
  std::shared_ptr<FleetHub> hub;
  std::shared_ptr<AuditLog> audit;  // none: attempts are only published
  std::shared_ptr<async::AsyncClock> clock;
  std::chrono::milliseconds call_limit = kReconcileCallLimit;

  // One pass over the work due now.
  boost::asio::awaitable<void> pass() const;
  // Passes at most `interval` apart (counted from the end of the last one), earlier when woken; never ends by
  // itself.
  boost::asio::awaitable<void> loop(std::chrono::milliseconds interval) const;
};

// Starts the loop as a task of the executor's loop (shutdown stops it with the others).
async::Task spawn_reconcile(const boost::asio::any_io_executor& executor, Reconciler reconciler,
                            std::chrono::milliseconds interval);

}  // namespace tavrel::adapters::fleet
