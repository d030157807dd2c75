#pragma once
// The hub's HTTP API at the top of adapters/api: the route table with its layers, and the hub's own health and
// profile routes. Handlers never include this file: they use the request kit (kit.hpp) and the access toolkit
// (access/).
//
// Adding a route: write a handler with the ApiHandler signature (kit.hpp) in `<area>/routes.cpp` and add one
// line for it in api_routes (api.cpp), in the place the route table gives it. A handler
//   1. reads its query and body first: `auto q = read_query<MyQuery>(req); if (!q) co_return std::move(q.error());`
//      (and read_json<MyBody>(req) for a JSON body) — a malformed request is refused by its reader even when its
//      token would be refused too;
//   2. then checks access: `if (auto refusal = refused(state, req)) co_return std::move(*refusal);`
//   3. calls one service and maps its Result: `co_return error_answer(r.error())` for a failure, json_error(status,
//      text) for a refusal with a fixed status, value_answer(json) or http::json_answer(200, text) on success.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "adapters/api/access/tokens.hpp"
#include "adapters/api/kit.hpp"
#include "adapters/api/state.hpp"
#include "adapters/http/message.hpp"
#include "adapters/http/router.hpp"
#include "adapters/http/server.hpp"
#include "adapters/http/stack.hpp"
#include "domain/fleet/console.hpp"
#include "support/core/json/http.hpp"
#include "support/core/json/json.hpp"
#include "support/core/json/record.hpp"
#include "support/core/result.hpp"

namespace tavrel::adapters::http_api {

// Builds the one HTTP service the server runs: every route in table order inside the layers (body limit, access
// guard, compression, CORS). Reads TAVREL_CORS_ORIGINS once. The state comes whole: the assembly (or a test)
// builds its calendar, inbox, deck and fleet hub.
std::shared_ptr<http::Service> build_router(ApiState state);

// The route table alone, bound to the state (for tests and for build_router).
http::Router api_routes(std::shared_ptr<const ApiState> state);

// The access guard, second layer from the inside. It removes every x-tavrel-hq-ops header a client sent, so
// that only the guard itself can ever set it; without a hub token it serves only the owner at this machine.
// A request that presents a console-user token of this hub (as Bearer or `token` query value) is held to the
// role table, gets the console user attached (and, for an ops user on a fleet route, the internal header) and
// is recorded in the console audit log with its answer's status. Every other request passes unchanged.
http::Guard access_guard(std::shared_ptr<const ApiState> state);

// ---- health and profile ----

inline constexpr std::string_view kVersion = "0.1.0";

struct Profile {
  std::string name;
  std::optional<std::string> avatar_url;  // an https:// address; left out when none
};

struct ProfileFile {
  Profile user;                // written flat: "name", "avatar_url"
  std::optional<Profile> bot;  // the assistant
};

inline constexpr std::string_view kDefaultUserName = "나";
inline constexpr std::string_view kDefaultBotName = "클로드";

// The profile file, normalised: names trimmed (an empty one replaced by the default), pictures trimmed and kept
// only when they start with "https://", the bot always present. A missing, unreadable or invalid file gives the
// defaults as a whole. Never fails; reads the file on every call.
ProfileFile load_profile(const std::filesystem::path& path);

// GET /api/health: {auth, engine, now_ms, ok, version}, no token check.
boost::asio::awaitable<http::Response> health(const ApiState& state, http::Request& request,
                                              const http::PathParams& path);

// GET /api/profile: the profile file after the hub token check.
boost::asio::awaitable<http::Response> profile(const ApiState& state, http::Request& request,
                                               const http::PathParams& path);

}  // namespace tavrel::adapters::http_api

template <>
struct tavrel::json::Describe<tavrel::adapters::http_api::Profile> {
  using P = tavrel::adapters::http_api::Profile;
  static constexpr std::string_view name = "Profile";
  static constexpr auto fields = std::tuple{
      json::field("name", &P::name),
      json::field("avatar_url", &P::avatar_url, json::omit_empty),
  };
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_api::Profile)

template <>
struct tavrel::json::Describe<tavrel::adapters::http_api::ProfileFile> {
  using F = tavrel::adapters::http_api::ProfileFile;
  static constexpr std::string_view name = "ProfileFile";
  static constexpr auto fields = std::tuple{
      json::field("user", &F::user, json::flatten),
      json::field("bot", &F::bot, json::omit_empty),
  };
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_api::ProfileFile)
