#pragma once
// The context routes: the report of what the engine takes in, and the read-only view of one of those files.
// Both check the hub token from the headers only and do their file-system work on the blocking pool.
#include <boost/asio/awaitable.hpp>

#include "adapters/api/state.hpp"
#include "adapters/http/message.hpp"
#include "adapters/http/router.hpp"

namespace tavrel::adapters::http_context {

// GET /api/context: {always_bytes, count, groups}.
boost::asio::awaitable<http::Response> get_context(const http_api::ApiState& state, http::Request& request,
                                                   const http::PathParams& path);

// GET /api/context/file?path=…: {bytes, limit, path, siblings, text, truncated}; a refusal is 403 with its text.
boost::asio::awaitable<http::Response> get_context_file(const http_api::ApiState& state, http::Request& request,
                                                        const http::PathParams& path);

}  // namespace tavrel::adapters::http_context
