#pragma once
// The marks and preferences routes: the preferences answer, workspaces, chip sets, thread marks, channel
// tabs, the composer definition and thread chips, over app/onboarding's marks service. A write may name the
// revision it read in `rev`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "adapters/api/state.hpp"
#include "adapters/http/message.hpp"
#include "adapters/http/router.hpp"
#include "support/core/json/json.hpp"

namespace tavrel::adapters::http_marks {

inline constexpr std::string_view kRevConflict = "다른 기기가 먼저 고쳤어요. 다시 해 주세요";
inline constexpr std::string_view kChipsConflict = "다른 기기와 겹쳐서 저장하지 못했어요. 다시 해 주세요";
inline constexpr std::string_view kChipStateTooLarge = "칩 상태가 너무 커요";

// The expected revision a body names in `rev`: a JSON integer in the signed 64-bit range; anything else
// (absent, a float such as 3.0, a text, null, a larger integer) names none.
std::optional<std::int64_t> expected_rev(const json::Value& body);

// The User-Agent for the log when every byte is visible ASCII or a tab; "-" otherwise or without one.
std::string log_agent(const http::Request& request);

// GET /api/prefs?ws=: every mark a client needs at start, with the revisions to write back.
boost::asio::awaitable<http::Response> get_prefs(const http_api::ApiState& state, http::Request& request,
                                                 const http::PathParams& path);
// PUT /api/prefs: replaces the chip set of one workspace.
boost::asio::awaitable<http::Response> put_prefs(const http_api::ApiState& state, http::Request& request,
                                                 const http::PathParams& path);
// PUT /api/prefs/composer: replaces the composer definition (none or null: the built-in one).
boost::asio::awaitable<http::Response> put_composer(const http_api::ApiState& state, http::Request& request,
                                                    const http::PathParams& path);
// PATCH /api/threads/{id}/chips: changes chip values of one thread, retrying on other devices' writes.
boost::asio::awaitable<http::Response> patch_chips(const http_api::ApiState& state, http::Request& request,
                                                   const http::PathParams& path);
// PUT /api/threads/{id}/marks: merges display marks into the thread.
boost::asio::awaitable<http::Response> set_marks(const http_api::ApiState& state, http::Request& request,
                                                 const http::PathParams& path);
// PUT /api/workspaces: replaces the workspace list.
boost::asio::awaitable<http::Response> put_workspaces(const http_api::ApiState& state, http::Request& request,
                                                      const http::PathParams& path);
// PUT /api/tabs: replaces the tab list, extends the known channels and moves threads of renamed or dropped tabs.
boost::asio::awaitable<http::Response> put_tabs(const http_api::ApiState& state, http::Request& request,
                                                const http::PathParams& path);

}  // namespace tavrel::adapters::http_marks
