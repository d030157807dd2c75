#pragma once
// The access guard with the CORS policy it serves beside (api.hpp's access_guard uses the built-in origins).
#include <memory>

#include "adapters/api/state.hpp"
#include "adapters/http/layers.hpp"
#include "adapters/http/stack.hpp"

namespace tavrel::adapters::http_api {

// As access_guard; without a hub token a request that names an Origin the policy does not allow, and that is not
// the hub's own address, is also refused with 403: a page in the owner's browser must not use the owner's
// standing at this machine.
http::Guard access_guard(std::shared_ptr<const ApiState> state, http::CorsPolicy cors);

// The credential rule of a route that takes a body, checked from the request's head before the body is read.
enum class HeadRule {
  hub_token,  // the route's handler checks require_token(headers, none)
  op_key,     // http_fleet::auth::require_op_key
  fleet_call, // http_fleet::auth::authorize_call (the operator key or a grant token)
  terminal,   // http_terminal::terminal_gate (the switch, then the owner check)
};

// The head check of a route under `rule`. It answers what the route's handler, or the access guard before it, would
// answer for the head's credentials: on a hub without a token, the guard's 401 to anyone but the owner at this
// machine (the owner passes: the guard's other checks come once the body is in); on a hub with one, a console-user
// token of this hub as the guard checks it (a valid one passes, the role is still checked once the body is in), any
// other credential by the route's rule, with the same status and text.
http::HeadCheck head_check(std::shared_ptr<const ApiState> state, HeadRule rule);

}  // namespace tavrel::adapters::http_api
