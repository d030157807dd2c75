#pragma once
// Fleet administration routes, all behind the operator gates: enrolment and the fabric of enrolled nodes,
// removal of nodes, grants, labels, drains, the node detail and the desired state the reconcile loop applies.
// Each reads its body, passes the gate and hands over to the administration service (app/fleet/admin.hpp), whose
// result it answers.
#include <boost/asio/awaitable.hpp>

#include "adapters/api/state.hpp"
#include "adapters/http/message.hpp"
#include "adapters/http/router.hpp"
#include "app/fleet/admin.hpp"

namespace tavrel::adapters::http_fleet::admin {

// The administration service over the state's fleet hub, audit log and clock.
app::fleet::AdminService admin_service(const http_api::ApiState& state);

using Route = boost::asio::awaitable<http::Response>(const http_api::ApiState&, http::Request&,
                                                     const http::PathParams&);
Route enroll;          // POST /api/fleet/fabric
Route list_fabric;     // GET /api/fleet/fabric
Route decommission;    // DELETE /api/fleet/fabric/{node}
Route forget_node;     // DELETE /api/fleet/nodes/{node}
Route create_grant;    // POST /api/fleet/grants
Route list_grants;     // GET /api/fleet/grants
Route revoke_grant;    // DELETE /api/fleet/grants/{subject}
Route set_label;       // POST /api/fleet/label
Route drain;           // POST /api/fleet/drain
Route node_detail;     // GET /api/fleet/nodes/{node}
Route list_desired;    // GET /api/fleet/desired
Route put_desired;     // PUT /api/fleet/desired/{node}

}  // namespace tavrel::adapters::http_fleet::admin
