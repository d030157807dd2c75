#pragma once
// The head office console's read-only routes: who am I, the recent uploads and the console audit log. Which
// console roles may call them is the access guard's role table; each handler also accepts the hub token.
#include <boost/asio/awaitable.hpp>

#include "adapters/api/state.hpp"
#include "adapters/http/message.hpp"
#include "adapters/http/router.hpp"

namespace tavrel::adapters::http_console {

// The most files answers when no limit is asked, and the cap of any limit.
inline constexpr std::uint32_t kDefaultFilesLimit = 200;
inline constexpr std::uint32_t kMaxFilesLimit = 1000;
// The most audit entries listed.
inline constexpr std::size_t kAuditListed = 300;

// GET /api/console/me: {code, office, user}: the office of the hub's identity and the attached console user
// (null for the hub token).
boost::asio::awaitable<http::Response> console_me(const http_api::ApiState& state, http::Request& request,
                                                  const http::PathParams& path);

// GET /api/console/files?limit=: {items}: the newest uploads of all threads.
boost::asio::awaitable<http::Response> console_files(const http_api::ApiState& state, http::Request& request,
                                                     const http::PathParams& path);

// GET /api/console/audit: {intact, items, total} of the console audit log; empty without an identity.
boost::asio::awaitable<http::Response> console_audit(const http_api::ApiState& state, http::Request& request,
                                                     const http::PathParams& path);

}  // namespace tavrel::adapters::http_console
