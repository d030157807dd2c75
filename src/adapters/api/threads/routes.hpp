#pragma once
// The conversation routes: threads and their messages, sending, the send queue, search, stopping an answer
// and handing a thread over to a program outside the hub. Every handler reads its path, query and body first
// (a malformed request is refused by its reader), then checks the hub token, calls one chat-service operation
// and maps the result; the answers are JSON objects with their keys in sorted order.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "adapters/api/state.hpp"
#include "adapters/http/etag.hpp"
#include "adapters/http/message.hpp"
#include "adapters/http/router.hpp"
#include "adapters/api/threads/records.hpp"
#include "app/chat/send_request.hpp"

namespace tavrel::adapters::http_threads {

inline constexpr std::string_view kThreadGone = app::kThreadGone;
inline constexpr std::uint32_t kThreadListLimit = 100;
inline constexpr std::uint32_t kMessagesLimit = 200;
inline constexpr std::uint32_t kMessagesSinceLimit = 500;
inline constexpr std::uint32_t kSearchLimit = 50;

// ---- handlers, in the order of the route table ----

// GET /api/threads
boost::asio::awaitable<http::Response> list_threads(const http_api::ApiState& state, http::Request& request,
                                                    const http::PathParams& path);
// POST /api/threads
boost::asio::awaitable<http::Response> create_thread(const http_api::ApiState& state, http::Request& request,
                                                     const http::PathParams& path);
// DELETE /api/threads/{id}: 204, or 404 without a body.
boost::asio::awaitable<http::Response> delete_thread(const http_api::ApiState& state, http::Request& request,
                                                     const http::PathParams& path);
// GET /api/threads/{id}/messages
boost::asio::awaitable<http::Response> list_messages(const http_api::ApiState& state, http::Request& request,
                                                     const http::PathParams& path);
// POST /api/threads/{id}/messages
boost::asio::awaitable<http::Response> post_message(const http_api::ApiState& state, http::Request& request,
                                                    const http::PathParams& path);
// GET /api/threads/{id}/queue
boost::asio::awaitable<http::Response> list_queue(const http_api::ApiState& state, http::Request& request,
                                                  const http::PathParams& path);
// DELETE /api/threads/{id}/queue: the removed items.
boost::asio::awaitable<http::Response> clear_queue(const http_api::ApiState& state, http::Request& request,
                                                   const http::PathParams& path);
// DELETE /api/threads/{id}/queue/{qid}: 204, or 404 without a body.
boost::asio::awaitable<http::Response> remove_queued(const http_api::ApiState& state, http::Request& request,
                                                     const http::PathParams& path);
// GET /api/queue
boost::asio::awaitable<http::Response> list_all_queues(const http_api::ApiState& state, http::Request& request,
                                                       const http::PathParams& path);
// GET /api/threads/{id}/search
boost::asio::awaitable<http::Response> search_thread(const http_api::ApiState& state, http::Request& request,
                                                     const http::PathParams& path);
// GET /api/search
boost::asio::awaitable<http::Response> search_all(const http_api::ApiState& state, http::Request& request,
                                                  const http::PathParams& path);
// PUT /api/threads/{id}/title
boost::asio::awaitable<http::Response> rename_thread(const http_api::ApiState& state, http::Request& request,
                                                     const http::PathParams& path);
// POST /api/threads/{id}/cancel: {cancelled, restarting}; never an error after the token check.
boost::asio::awaitable<http::Response> cancel_turn(const http_api::ApiState& state, http::Request& request,
                                                   const http::PathParams& path);
// POST /api/threads/{id}/handoff: 200 when the engine let the thread go, else 409, with the same body.
boost::asio::awaitable<http::Response> handoff(const http_api::ApiState& state, http::Request& request,
                                               const http::PathParams& path);

}  // namespace tavrel::adapters::http_threads
