#pragma once
// The host routes: status and processes, power, screen, the phone debugging port note, browser profiles,
// account limits and the usage report. Each reads its query or body, checks the hub token, calls one operation
// of the host service (adapters/host/service.hpp) and maps its answer.
#include <boost/asio/awaitable.hpp>

#include "adapters/api/state.hpp"
#include "adapters/http/message.hpp"
#include "adapters/http/router.hpp"

namespace tavrel::adapters {

namespace host {
// GET /api/host
boost::asio::awaitable<http::Response> host_status(const http_api::ApiState& state, http::Request& request,
                                                   const http::PathParams& path);
// GET /api/host/procs
boost::asio::awaitable<http::Response> host_procs(const http_api::ApiState& state, http::Request& request,
                                                  const http::PathParams& path);
}  // namespace host

namespace http_power {
// GET /api/mac/power
boost::asio::awaitable<http::Response> power_status(const http_api::ApiState& state, http::Request& request,
                                                    const http::PathParams& path);
// POST /api/mac/power
boost::asio::awaitable<http::Response> power_action(const http_api::ApiState& state, http::Request& request,
                                                    const http::PathParams& path);
}  // namespace http_power

namespace http_screen {
// GET /api/screen.jpg (the token may come in the query)
boost::asio::awaitable<http::Response> screenshot(const http_api::ApiState& state, http::Request& request,
                                                  const http::PathParams& path);
// POST /api/screen/click
boost::asio::awaitable<http::Response> click(const http_api::ApiState& state, http::Request& request,
                                             const http::PathParams& path);
// POST /api/screen/type
boost::asio::awaitable<http::Response> type_text(const http_api::ApiState& state, http::Request& request,
                                                 const http::PathParams& path);
// POST /api/screen/key
boost::asio::awaitable<http::Response> press_key(const http_api::ApiState& state, http::Request& request,
                                                 const http::PathParams& path);
}  // namespace http_screen

namespace host {
// GET /api/adb-port
boost::asio::awaitable<http::Response> get_adb_port(const http_api::ApiState& state, http::Request& request,
                                                    const http::PathParams& path);
// POST /api/adb-port
boost::asio::awaitable<http::Response> put_adb_port(const http_api::ApiState& state, http::Request& request,
                                                    const http::PathParams& path);
}  // namespace host

namespace http_chrome {
// GET /api/chrome/profiles
boost::asio::awaitable<http::Response> list_profiles(const http_api::ApiState& state, http::Request& request,
                                                     const http::PathParams& path);
}  // namespace http_chrome

namespace host {
// GET /api/limits
boost::asio::awaitable<http::Response> get_limits(const http_api::ApiState& state, http::Request& request,
                                                  const http::PathParams& path);
}  // namespace host

namespace http_usage {
// GET /api/usage
boost::asio::awaitable<http::Response> get_usage(const http_api::ApiState& state, http::Request& request,
                                                 const http::PathParams& path);
}  // namespace http_usage

}  // namespace tavrel::adapters
