#pragma once
// The marks and preferences routes: the preferences answer, workspaces, chip sets, thread marks, channel
// tabs, the composer definition and thread chips. Every preference write goes through the chat service's
// revision check; a write may name the revision it read in `rev`.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/api/state.hpp"
#include "adapters/http/message.hpp"
#include "adapters/http/router.hpp"
#include "domain/marks/workspace.hpp"
#include "support/async/async_mutex.hpp"
#include "support/core/json/json.hpp"
#include "support/core/result.hpp"

namespace tavrel::adapters::http_marks {

inline constexpr std::string_view kRevConflict = "다른 기기가 먼저 고쳤어요. 다시 해 주세요";
inline constexpr std::string_view kChipsConflict = "다른 기기와 겹쳐서 저장하지 못했어요. 다시 해 주세요";
inline constexpr std::string_view kChipStateTooLarge = "칩 상태가 너무 커요";
// The longest chip state, in bytes of its compact JSON text.
inline constexpr std::size_t kMaxChipStateBytes = 131'072;
// Read-merge-write attempts of one chip change before it gives up on other devices' writes.
inline constexpr int kChipWriteAttempts = 8;
// Threads whose channel a tab rename or removal reaches, newest first.
inline constexpr std::uint32_t kTabMoveScan = 5000;

// Where this hub's thread-chip changes take turns. `last` is the chip state its last change wrote, with that
// revision: the next change starts from it instead of reading and parsing the stored text again; the store's
// revision check still guards the write, so a write from elsewhere is met by a conflict and the stored state. A
// change that is no change against it is answered only once the stored revision is still that one (another hub
// on the same database may have written since); the stored text is parsed only when it is not.
struct ChipWrites {
  async::AsyncMutex turn;
  std::optional<std::pair<json::Value, std::int64_t>> last;  // only while `turn` is held
};

// The expected revision a body names in `rev`: a JSON integer in the signed 64-bit range; anything else
// (absent, a float such as 3.0, a text, null, a larger integer) names none.
std::optional<std::int64_t> expected_rev(const json::Value& body);

// The text as one JSON value, or none when it is not exactly one.
std::optional<json::Value> parse_json(std::string_view text);

// The User-Agent for the log when every byte is visible ASCII or a tab; "-" otherwise or without one.
std::string log_agent(const http::Request& request);

// The "이름" texts of the chips of a chip set, in order.
std::vector<std::string> chip_names(const json::Value& macros);
// The `id` texts of the chips of a composer definition, in order.
std::vector<std::string> chip_ids(const json::Value& definition);

// The stored workspace list (the default list when it is missing or breaks a rule) and its revision.
boost::asio::awaitable<Result<std::pair<std::vector<domain::Workspace>, std::int64_t>>> read_workspaces(
    app::ChatService& chat);
// The composer definition (the built-in one when missing or invalid) and its revision.
boost::asio::awaitable<Result<std::pair<json::Value, std::int64_t>>> read_composer(app::ChatService& chat);
// The chip state (an empty object when missing or not JSON) and its revision.
boost::asio::awaitable<Result<std::pair<json::Value, std::int64_t>>> read_thread_chips(app::ChatService& chat);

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
