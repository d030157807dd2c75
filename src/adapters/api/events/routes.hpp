#pragma once
// The chat event stream (GET /api/events): reads the query, the token and the last event id, and answers the
// stream adapters/events pumps.
#include <boost/asio/awaitable.hpp>

#include "adapters/api/events/records.hpp"
#include "adapters/api/state.hpp"
#include "adapters/http/message.hpp"
#include "adapters/http/router.hpp"

namespace tavrel::adapters::http_events {

// GET /api/events.
boost::asio::awaitable<http::Response> events(const http_api::ApiState& state, http::Request& request,
                                              const http::PathParams& path);

}  // namespace tavrel::adapters::http_events
