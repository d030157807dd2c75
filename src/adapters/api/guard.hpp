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

}  // namespace tavrel::adapters::http_api
