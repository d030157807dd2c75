#pragma once
// Direct uploads into a thread and the download of a stored attachment.
#include <boost/asio/awaitable.hpp>

#include "adapters/api/state.hpp"
#include "adapters/http/message.hpp"
#include "adapters/http/router.hpp"

namespace tavrel::adapters::http_attachments {

// POST /api/threads/{id}/uploads: every part of the multipart form becomes one attachment of the thread, at
// most 25 MiB each; answers {"attachments": [...]} in form order.
boost::asio::awaitable<http::Response> upload(const http_api::ApiState& state, http::Request& request,
                                              const http::PathParams& path);

// GET /api/attachments/{id}: the stored bytes with their type, name and caching headers (see
// adapters/http/download.hpp); a view token in the `token` query is accepted besides the Bearer header.
boost::asio::awaitable<http::Response> get_attachment(const http_api::ApiState& state, http::Request& request,
                                                      const http::PathParams& path);

// POST /api/uploads/ticket: a fresh upload key with a presigned PUT URL (900 s) for the object-storage relay;
// 503 when the hub has no relay or the URL cannot be signed.
boost::asio::awaitable<http::Response> upload_ticket(const http_api::ApiState& state, http::Request& request,
                                                     const http::PathParams& path);

// POST /api/threads/{id}/uploads/s3: takes over an object the client put under a ticket's key (up to 200 MiB),
// stores it as an attachment of the thread and removes it from the bucket.
boost::asio::awaitable<http::Response> claim_s3_upload(const http_api::ApiState& state, http::Request& request,
                                                       const http::PathParams& path);

}  // namespace tavrel::adapters::http_attachments
