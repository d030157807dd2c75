#pragma once
// The node line route (GET /api/fleet/ws) with its upgrade checks, the node list (GET /api/fleet/nodes) and the
// status board (GET /api/fleet/status), both read through the board service (app/fleet/board.hpp).
#include <map>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "adapters/api/state.hpp"
#include "adapters/http/message.hpp"
#include "adapters/http/router.hpp"
#include "app/fleet/board.hpp"
#include "support/core/json/json.hpp"

namespace tavrel::adapters::http_fleet::line {

// The node board over the state's fleet hub and clock.
app::fleet::BoardService board_service(const http_api::ApiState& state);
// A status board entry {"name"?, "node", "order"?, "os", "up"}.
json::Value status_entry(std::string_view node, std::string_view os, bool up,
                         const std::map<std::string, std::string>& labels);

boost::asio::awaitable<http::Response> fleet_ws(const http_api::ApiState& state, http::Request& request,
                                                const http::PathParams& path);
boost::asio::awaitable<http::Response> list_nodes(const http_api::ApiState& state, http::Request& request,
                                                  const http::PathParams& path);
boost::asio::awaitable<http::Response> fleet_status(const http_api::ApiState& state, http::Request& request,
                                                    const http::PathParams& path);

}  // namespace tavrel::adapters::http_fleet::line
