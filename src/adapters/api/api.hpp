#pragma once
// The hub's HTTP API: the route table with its layers, the JSON error answer, the request readers every handler
// uses, and the health and profile routes.
//
// Adding a route: write a handler with the ApiHandler signature in the http_* adapter of its area and add one
// line for it in build_router (api.cpp), in the place the route table gives it. A handler
//   1. reads its query and body first: `auto q = read_query<MyQuery>(req); if (!q) co_return std::move(q.error());`
//      (and read_json<MyBody>(req) for a JSON body) — a malformed request is refused by its reader even when its
//      token would be refused too;
//   2. then checks access: `if (auto ok = require_token(state, req.headers, std::nullopt); !ok)
//      co_return error_answer(ok.error());`
//   3. calls one service and maps its Result: `co_return error_answer(r.error())` for a failure, json_error(status,
//      text) for a refusal with a fixed status, http::json_answer(200, json::to_json_text(record)) on success.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "adapters/api/state.hpp"
#include "adapters/http/message.hpp"
#include "adapters/http/router.hpp"
#include "adapters/http/server.hpp"
#include "adapters/http/stack.hpp"
#include "adapters/api/access/tokens.hpp"
#include "domain/fleet/console.hpp"
#include "support/core/json/http.hpp"
#include "support/core/json/json.hpp"
#include "support/core/json/record.hpp"
#include "support/core/result.hpp"

namespace tavrel::adapters::http_api {

// A route handler: the shared state, the request (headers, raw query, body) and the path values.
using ApiHandler = boost::asio::awaitable<http::Response> (*)(const ApiState& state, http::Request& request,
                                                                const http::PathParams& path);

// Builds the one HTTP service the server runs: every route in table order inside the layers (body limit, access
// guard, compression, CORS). Reads TAVREL_CORS_ORIGINS once. Makes the calendar and inbox state when the state
// has none.
std::shared_ptr<http::Service> build_router(ApiState state);

// The route table alone, bound to the state (for tests and for build_router).
http::Router api_routes(std::shared_ptr<const ApiState> state);

// The access guard, second layer from the inside. It removes every x-tavrel-hq-ops header a client sent, so
// that only the guard itself can ever set it; without a hub token it serves only the owner at this machine.
// A request that presents a console-user token of this hub (as Bearer or `token` query value) is held to the
// role table, gets the console user attached (and, for an ops user on a fleet route, the internal header) and
// is recorded in the console audit log with its answer's status. Every other request passes unchanged.
http::Guard access_guard(std::shared_ptr<const ApiState> state);

// The console user the access guard attached to the request, if any.
const domain::console::User* console_user_of(const http::Request& request);

// ---- errors ----

// The HTTP status of an error kind: the one place where kinds become statuses.
unsigned status_of(ErrorKind kind);

// The JSON error answer: the status and {"error": text}, compact, "application/json". Never fails.
http::Response json_error(unsigned status, std::string_view text);

// The JSON error answer of a failure: status_of(kind) and the failure's user text (never its detail).
http::Response error_answer(const Error& error);

// The answer of a JSON value: its compact text with the status (200 when none is given), "application/json".
http::Response value_answer(unsigned status, const json::Value& body);
inline http::Response value_answer(const json::Value& body) { return value_answer(200, body); }

// The check of a route served by the chat service, once its readers have passed: the hub token (no query token),
// then 503 "대화 서비스가 없습니다" when the state holds no chat service. None when the request may go on.
std::optional<http::Response> refuse_chat_request(const ApiState& state, const http::Request& request);

// ---- readers ----

// The plain-text answer of a request that could not be read (json/http.hpp gives status and text).
http::Response refusal_answer(const json::HttpRefusal& refusal);
// 413 "Failed to buffer the request body: length limit exceeded".
http::Response body_too_large_answer();

// Reads a JSON request body as T: 415 without a JSON content type, 413 over the body limit, 400 for a body
// that is not JSON, 422 for JSON of the wrong form (the path of the faulty value before the reader's error),
// each in plain text.
template <class T>
std::expected<T, http::Response> read_json(const http::Request& request) {
  auto type = request.headers.get("content-type");
  if (!type || !json::is_json_content_type(*type)) return std::unexpected(refusal_answer(json::unsupported_media_type()));
  if (request.body_too_large()) return std::unexpected(body_too_large_answer());
  auto read = json::read_json_body<T>(type, request.body);
  if (!read) return std::unexpected(refusal_answer(read.error()));
  return std::move(*read);
}

// Reads the raw query as T, or the 400 "Failed to deserialize query string: …" in plain text.
template <class T>
std::expected<T, http::Response> read_query(const http::Request& request) {
  auto read = json::read_query<T>(request.query);
  if (!read) return std::unexpected(refusal_answer(read.error()));
  return std::move(*read);
}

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
