#pragma once
// The hub's HTTP API at the top of adapters/api: the route table with its layers, and the hub's own health and
// profile routes. Handlers never include this file: they use the request kit (kit.hpp) and the access toolkit
// (access/).
//
// Adding a route: write a handler with the ApiHandler signature (kit.hpp) in `<area>/routes.cpp` and add one
// line for it in api_routes (api.cpp), in the place the route table gives it. A handler
//   1. reads its query and body first: `auto q = read_query<MyQuery>(req); if (!q) co_return std::move(q.error());`
//      (and read_json<MyBody>(req) for a JSON body) — a malformed request is refused by its reader even when its
//      token would be refused too;
//   2. then checks access: `if (auto refusal = refused(state, req)) co_return std::move(*refusal);`
//   3. calls one service and maps its Result: `co_return error_answer(r.error())` for a failure, json_error(status,
//      text) for a refusal with a fixed status, value_answer(json) or http::json_answer(200, text) on success.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "adapters/api/access/tokens.hpp"
#include "adapters/api/kit.hpp"
#include "adapters/api/state.hpp"
#include "adapters/http/message.hpp"
#include "adapters/http/router.hpp"
#include "adapters/http/server.hpp"
#include "adapters/http/stack.hpp"
#include "adapters/profile/profile_file.hpp"
#include "domain/fleet/console.hpp"
#include "support/core/json/http.hpp"
#include "support/core/json/json.hpp"
#include "support/core/json/record.hpp"
#include "support/core/result.hpp"

namespace tavrel::adapters::http_api {

// Builds the one HTTP service the server runs: every route in table order inside the layers (body limit, access
// guard, compression, CORS). Reads TAVREL_CORS_ORIGINS once. The state comes whole: the assembly (or a test)
// builds its calendar, inbox, deck and fleet hub.
std::shared_ptr<http::Service> build_router(ApiState state);

// The route table alone, bound to the state (for tests and for build_router).
http::Router api_routes(std::shared_ptr<const ApiState> state);

// The access guard, second layer from the inside. It removes every x-tavrel-hq-ops header a client sent, so
// that only the guard itself can ever set it; without a hub token it serves only the owner at this machine.
// A request that presents a console-user token of this hub (as Bearer or `token` query value) is held to the
// role table, gets the console user attached (and, for an ops user on a fleet route, the internal header) and
// is recorded in the console audit log with its answer's status. Every other request passes unchanged.
http::Guard access_guard(std::shared_ptr<const ApiState> state);

// ---- health and profile ----

inline constexpr std::string_view kVersion = "0.1.0";

// GET /api/health: {auth, engine, now_ms, ok, version}, no token check.
boost::asio::awaitable<http::Response> health(const ApiState& state, http::Request& request,
                                              const http::PathParams& path);

// GET /api/profile: the profile file (adapters/profile) after the hub token check.
boost::asio::awaitable<http::Response> profile(const ApiState& state, http::Request& request,
                                               const http::PathParams& path);

}  // namespace tavrel::adapters::http_api
