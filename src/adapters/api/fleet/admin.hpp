#pragma once
// Fleet administration routes, all behind the operator gates: enrolment and the fabric of enrolled nodes,
// removal of nodes, grants, labels, drains, the node detail and the desired state the reconcile loop applies.
// Every act writes one fleet audit line and publishes the same object as a fleet event named by the act.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "adapters/api/state.hpp"
#include "adapters/fleet/hub.hpp"
#include "adapters/http/message.hpp"
#include "adapters/http/router.hpp"
#include "domain/fleet/access.hpp"
#include "support/core/json/json.hpp"

namespace tavrel::adapters::http_fleet::admin {

inline constexpr std::string_view kNotSaved = "상태를 적지 못했습니다(다시 하세요)";
inline constexpr std::string_view kKeyNotSaved = "기기 열쇠를 적지 못했습니다(다시 하세요)";
// The longest a drain waits for running calls, in seconds.
inline constexpr std::uint64_t kMaxDrainWaitS = 90;

// The act line {node, ok: true, status: "answer", ts, verb: act, what}, appended to the fleet audit log and
// published under the act word.
void audit_act(const http_api::ApiState& state, std::string_view act, std::string_view node, json::Value what);
// 404 "{node}: 그런 노드가 없습니다".
http::Response no_such_node(std::string_view node);
// A refused hold change: 404 for a node the hub does not know, 500 kNotSaved when the state file was not written.
http::Response taint_refused(std::string_view node, fleet::FleetHub::TaintRefusal why);
// A new secret key: 32 random bytes, URL-safe base64 without padding (43 characters). A broken random source
// ends the process rather than hand out a weak key, so this never fails.
std::string random_key();
// The grant as lists and acts show it: never its token hash.
json::Value grant_view(const domain::fleet_access::Grant& grant);
// At most 128 characters, no control character (C0, DEL, C1) and no "=".
bool label_value_ok(std::string_view value);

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
