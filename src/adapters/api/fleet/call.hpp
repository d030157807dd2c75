#pragma once
// POST /api/fleet/call: reads the call, passes the call gate (the operator or a grant holder), reads the session
// and who headers and hands the call to the fleet call service (app/fleet/call.hpp), whose reply it answers.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "adapters/api/state.hpp"
#include "adapters/http/message.hpp"
#include "adapters/http/router.hpp"

namespace tavrel::adapters::http_fleet::call {

// x-fleet-session: visible ASCII, trimmed, not empty, cut to 80 characters.
std::optional<std::string> session_header(const http::Headers& headers);
// x-fleet-who: visible ASCII, cut to 40 characters, not trimmed; "?" when missing or unreadable.
std::string who_header(const http::Headers& headers);

boost::asio::awaitable<http::Response> post_call(const http_api::ApiState& state, http::Request& request,
                                                 const http::PathParams& path);

}  // namespace tavrel::adapters::http_fleet::call
