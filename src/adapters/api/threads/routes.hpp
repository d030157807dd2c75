#pragma once
// The conversation routes: threads and their messages, sending, the send queue, search, stopping an answer
// and handing a thread over to a program outside the hub. Every handler reads its path, query and body first
// (a malformed request is refused by its reader), then checks the hub token, calls one chat-service operation
// and maps the result; the answers are JSON objects with their keys in sorted order.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "adapters/api/state.hpp"
#include "adapters/http/etag.hpp"
#include "adapters/http/message.hpp"
#include "adapters/http/router.hpp"
#include "adapters/api/threads/records.hpp"

namespace tavrel::adapters::http_threads {

inline constexpr std::string_view kThreadGone = "갈래가 없어졌어요. 목록을 새로 고쳐 주세요";
inline constexpr std::string_view kEmptyMessage = "보낼 말이 비었어요. 글이나 첨부를 넣어 주세요";
inline constexpr std::string_view kClientIdTooLong = "client_id 는 128자까지 쓸 수 있어요";
inline constexpr std::string_view kUnknownAttachment = "없는 첨부입니다: ";
inline constexpr std::string_view kSendFailed = "보내지 못했어요. 다시 보내 주세요";
inline constexpr std::size_t kMaxAttachments = 20;
inline constexpr std::size_t kMaxClientIdChars = 128;

inline constexpr std::uint32_t kThreadListLimit = 100;
inline constexpr std::uint32_t kMessagesLimit = 200;
inline constexpr std::uint32_t kMessagesSinceLimit = 500;
inline constexpr std::uint32_t kSearchLimit = 50;

// "첨부는 20개까지 넣을 수 있어요".
std::string too_many_attachments_text();

// A send refused or failed: the status and the user text of its JSON error answer.
struct SendRefusal {
  unsigned status = 500;
  std::string text;
  bool operator==(const SendRefusal&) const = default;
};

// The one send operation of both send routes and the card swipe: checks the body (text or attachments, at most
// 20 attachments that all exist, a client id of at most 128 characters), hands the message to the chat service
// and answers 200 for a started turn or a duplicate, 202 for a queued message. The token is the caller's check.
boost::asio::awaitable<std::expected<http::Response, SendRefusal>> send_message(const http_api::ApiState& state,
                                                                                std::optional<std::string> thread_id,
                                                                                SendBody body);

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
