#pragma once
// The answers an HTTP route gives when its JSON body or its query cannot be read, before any handler
// runs. Plain values: the HTTP layer turns them into responses.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/core/json/record.hpp"

namespace tavrel::json {

// A refused request: the status and the plain-text body to answer with.
struct HttpRefusal {
  int status = 400;
  std::string body;
  bool operator==(const HttpRefusal&) const = default;
};

// Whether a Content-Type header names JSON: application/json or an application/…+json type, with any
// parameters. Case does not matter.
bool is_json_content_type(std::string_view content_type);

// 415 for a JSON body route called without a JSON content type (or with none).
HttpRefusal unsupported_media_type();
// 400 for a body that is not well-formed JSON, 422 for JSON that is not the route's record; the
// reader's error is preceded by its path when it lies below the top level. A read its BuildRoom refused: 413 when
// what the body builds could never fit (as for a body over the limit), 503 when the room is taken now.
HttpRefusal body_refusal(const ReadError& err);
// The 413 of a body over the limit, or of one whose reading would take more memory than the body budget holds.
HttpRefusal body_too_large();
// 400 for a query that does not read as the route's query record.
HttpRefusal query_refusal(const ReadError& err);

// Reads a request body as T, or gives the refusal to answer with. What the record takes in memory while it is read
// is taken from `room` (the request's share of the body budget), when one is given.
template <class T>
std::expected<T, HttpRefusal> read_json_body(std::optional<std::string_view> content_type, std::string_view body,
                                             BuildRoom* room = nullptr) {
  if (!content_type || !is_json_content_type(*content_type)) return std::unexpected(unsupported_media_type());
  auto r = from_json_text<T>(body, room);
  if (!r) return std::unexpected(body_refusal(r.error()));
  return std::move(*r);
}

// Reads a query (the part of the address after "?", possibly empty) as T, or gives the refusal.
template <class T>
std::expected<T, HttpRefusal> read_query(std::string_view query) {
  auto r = from_query<T>(query);
  if (!r) return std::unexpected(query_refusal(r.error()));
  return std::move(*r);
}

}  // namespace tavrel::json
