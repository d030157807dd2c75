#pragma once
// The ports of the fleet services (app/fleet/ports.hpp) over the fleet hub: its tables under the hub lock, its
// event channel and waits, call_node for one delivery, its held taints and reconcile wake-up, and the fleet audit
// log.
#include <memory>

#include "app/fleet/ports.hpp"
#include "support/core/clock.hpp"

namespace tavrel::adapters::fleet {

class AuditLog;
class FleetHub;

// The ports over `hub` (required) and `audit` (none: no audit lines are written).
app::fleet::FleetPorts hub_ports(std::shared_ptr<FleetHub> hub, std::shared_ptr<AuditLog> audit,
                                 std::shared_ptr<const Clock> clock);
// The administration's and the node board's ports over the same.
app::fleet::AdminPorts admin_ports(std::shared_ptr<FleetHub> hub, std::shared_ptr<AuditLog> audit,
                                   std::shared_ptr<const Clock> clock);

}  // namespace tavrel::adapters::fleet
