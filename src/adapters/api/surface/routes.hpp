#pragma once
// The browser surface: commands and questions for the browser a client shows for a thread, relayed to the
// clients as chat events, and the clients' answers to questions.
#include <boost/asio/awaitable.hpp>

#include "adapters/api/state.hpp"
#include "adapters/http/message.hpp"
#include "adapters/http/router.hpp"

namespace tavrel::adapters::http_surface {

// POST /api/threads/{id}/surface: publishes the checked command; {"ok": true}. Fire and forget.
boost::asio::awaitable<http::Response> surface_command(const http_api::ApiState& state, http::Request& request,
                                                       const http::PathParams& path);

// POST /api/threads/{id}/surface/query: publishes the checked question and answers with the client's reply
// value, or 504 when none comes within the wait.
boost::asio::awaitable<http::Response> surface_query(const http_api::ApiState& state, http::Request& request,
                                                     const http::PathParams& path);

// POST /api/surface/replies/{request_id}: hands any JSON value to the question waiting under that id.
boost::asio::awaitable<http::Response> surface_reply(const http_api::ApiState& state, http::Request& request,
                                                     const http::PathParams& path);

}  // namespace tavrel::adapters::http_surface
