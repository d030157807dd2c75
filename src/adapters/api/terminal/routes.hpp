#pragma once
// The terminal routes: list, open, rename and close sessions, the session-list event stream, tickets and the
// terminal socket. Each passes the terminal gate (the socket: a ticket or the owner check).
#include <boost/asio/awaitable.hpp>

#include "adapters/api/state.hpp"
#include "adapters/http/message.hpp"
#include "adapters/http/router.hpp"

namespace tavrel::adapters::http_terminal {

// GET /api/term: 200 and the sessions.
boost::asio::awaitable<http::Response> list_terminals(const http_api::ApiState& state, http::Request& request,
                                                      const http::PathParams& path);
// POST /api/term: 201 and the new session.
boost::asio::awaitable<http::Response> open_terminal(const http_api::ApiState& state, http::Request& request,
                                                     const http::PathParams& path);
// PATCH /api/term/{id}: 200 and the renamed session.
boost::asio::awaitable<http::Response> rename_terminal(const http_api::ApiState& state, http::Request& request,
                                                       const http::PathParams& path);
// DELETE /api/term/{id}: 204.
boost::asio::awaitable<http::Response> close_terminal(const http_api::ApiState& state, http::Request& request,
                                                      const http::PathParams& path);
// GET /api/term/events: the "terms" event stream.
boost::asio::awaitable<http::Response> terminal_events(const http_api::ApiState& state, http::Request& request,
                                                       const http::PathParams& path);
// POST /api/term/{id}/ticket: 200 {direct, expires_in, ticket}.
boost::asio::awaitable<http::Response> issue_terminal_ticket(const http_api::ApiState& state, http::Request& request,
                                                             const http::PathParams& path);
// GET /api/term/{id}/ws: attaches a viewer and switches to the terminal socket.
boost::asio::awaitable<http::Response> terminal_ws(const http_api::ApiState& state, http::Request& request,
                                                   const http::PathParams& path);

}  // namespace tavrel::adapters::http_terminal
