#pragma once
// The request kit every handler of adapters/api uses: the handler signature, the request readers, the error
// answers and the JSON value answer, over ApiState. It includes no area and no route table; the access checks
// built on it are in access/, the route table that binds handlers is api.hpp.
#include <expected>
#include <optional>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "adapters/api/state.hpp"
#include "adapters/http/message.hpp"
#include "adapters/http/router.hpp"
#include "domain/fleet/console.hpp"
#include "support/core/json/http.hpp"
#include "support/core/json/json.hpp"
#include "support/core/json/record.hpp"
#include "support/core/result.hpp"

namespace tavrel::adapters::http_api {

// A route handler: the shared state, the request (headers, raw query, body) and the path values.
using ApiHandler = boost::asio::awaitable<http::Response> (*)(const ApiState& state, http::Request& request,
                                                                const http::PathParams& path);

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

// ---- readers ----

// The plain-text answer of a request that could not be read (json/http.hpp gives status and text).
http::Response refusal_answer(const json::HttpRefusal& refusal);
// 413 "Failed to buffer the request body: length limit exceeded".
http::Response body_too_large_answer();

// Reads a JSON request body as T: 415 without a JSON content type, 413 over the body limit, 400 for a body
// that is not JSON, 422 for JSON of the wrong form (the path of the faulty value before the reader's error),
// each in plain text. What the record takes in memory is held in the body budget with the body (the request's
// build room): 413 when it could never fit the budget, 503 when the budget has no room for it now.
// A route that takes a free value builds its own records from it: such a read takes twice what the value builds
// from the request's room, the second share standing for those records.
class DoubleRoom final : public json::BuildRoom {
 public:
  explicit DoubleRoom(json::BuildRoom* room) : room_(room) {}
  Grant take(std::size_t bytes) override { return room_->take(2 * bytes); }

 private:
  json::BuildRoom* room_;
};

template <class T>
std::expected<T, http::Response> read_json(const http::Request& request) {
  auto type = request.headers.get("content-type");
  if (!type || !json::is_json_content_type(*type)) return std::unexpected(refusal_answer(json::unsupported_media_type()));
  if (request.body_too_large()) return std::unexpected(body_too_large_answer());
  json::BuildRoom* room = request.build_room;
  DoubleRoom twice(room);
  if constexpr (std::is_same_v<T, json::Value>) {
    if (room != nullptr) room = &twice;
  }
  auto read = json::read_json_body<T>(type, request.body, room);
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

}  // namespace tavrel::adapters::http_api
