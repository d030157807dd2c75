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
// download_headers.hpp); a view token in the `token` query is accepted besides the Bearer header.
boost::asio::awaitable<http::Response> get_attachment(const http_api::ApiState& state, http::Request& request,
                                                      const http::PathParams& path);

}  // namespace tavrel::adapters::http_attachments
