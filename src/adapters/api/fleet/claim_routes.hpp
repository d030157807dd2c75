#pragma once
// Claims and cordons (POST and GET /api/fleet/claim, POST /api/fleet/cordon), the fleet audit listing
// (GET /api/fleet/audit) and the fleet event stream (GET /api/fleet/events).
#include <boost/asio/awaitable.hpp>

#include "adapters/api/state.hpp"
#include "adapters/http/message.hpp"
#include "adapters/http/router.hpp"

namespace tavrel::adapters::http_fleet::claim {

boost::asio::awaitable<http::Response> post_claim(const http_api::ApiState& state, http::Request& request,
                                                  const http::PathParams& path);
boost::asio::awaitable<http::Response> list_claims(const http_api::ApiState& state, http::Request& request,
                                                   const http::PathParams& path);
boost::asio::awaitable<http::Response> post_cordon(const http_api::ApiState& state, http::Request& request,
                                                   const http::PathParams& path);
boost::asio::awaitable<http::Response> list_audit(const http_api::ApiState& state, http::Request& request,
                                                  const http::PathParams& path);
boost::asio::awaitable<http::Response> fleet_events(const http_api::ApiState& state, http::Request& request,
                                                    const http::PathParams& path);

}  // namespace tavrel::adapters::http_fleet::claim
