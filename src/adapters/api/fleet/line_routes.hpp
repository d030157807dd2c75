#pragma once
// The node line route (GET /api/fleet/ws), the node list (GET /api/fleet/nodes), the status board
// (GET /api/fleet/status) and the membership watch that turns fleet membership changes into "fleet_updated".
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "adapters/api/state.hpp"
#include "adapters/fleet/hub.hpp"
#include "adapters/http/message.hpp"
#include "adapters/http/router.hpp"
#include "app/ports/event_bus.hpp"
#include "support/async/task.hpp"
#include "support/core/json/json.hpp"

namespace tavrel::adapters::http_fleet::line {

// The node view: the record's JSON with "reachable" and "beat_ago_s".
json::Value node_view(const domain::fleet::LiveNode& node, std::int64_t now_ms);
// A status board entry {"name"?, "node", "order"?, "os", "up"}.
json::Value status_entry(std::string_view node, std::string_view os, bool up,
                         const std::map<std::string, std::string>& labels);
// Forgets the records of nodes whose line ended more than a day ago (unless a line is open again or the hub
// holds a taint on them).
void forget_stale(fleet::HubState& state, std::int64_t now_ms);
// Whether a fleet event text is a membership change: up, down, label, forget, enroll, decommission.
bool is_membership_event(std::string_view text);

// The membership watch: one "fleet_updated" on the chat bus per burst of membership events (after the quiet
// time). Runs until the hub's event channel closes or the task is stopped.
boost::asio::awaitable<void> membership_watch(async::BroadcastReceiver<std::string> events,
                                              std::shared_ptr<app::EventBus> bus, std::shared_ptr<const Clock> clock,
                                              std::chrono::milliseconds quiet);
// Subscribes at once and starts the watch as a task of the loop.
async::Task spawn_membership_watch(const boost::asio::any_io_executor& executor, fleet::FleetHub& hub,
                                   std::shared_ptr<app::EventBus> bus, std::shared_ptr<const Clock> clock);

boost::asio::awaitable<http::Response> fleet_ws(const http_api::ApiState& state, http::Request& request,
                                                const http::PathParams& path);
boost::asio::awaitable<http::Response> list_nodes(const http_api::ApiState& state, http::Request& request,
                                                  const http::PathParams& path);
boost::asio::awaitable<http::Response> fleet_status(const http_api::ApiState& state, http::Request& request,
                                                    const http::PathParams& path);

}  // namespace tavrel::adapters::http_fleet::line
