#pragma once
// Request records of the threads API: the send body, the rename body and the list, messages and
// search queries.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/chat/location_json.hpp"
#include "support/core/json/record.hpp"

namespace tavrel::adapters::http_threads {

// A message for a new or an existing thread.
struct SendBody {
  std::string text;  // may be empty; whether that is accepted is the handler's rule
  std::vector<std::string> attachments;  // attachment ids
  std::optional<domain::Location> location;
  bool queue = false;  // wait behind a running answer instead of cutting it
  std::optional<std::string> client_id;  // the client's own id of this send
  bool operator==(const SendBody&) const = default;
};

// A new title; none asks for the title to be made again.
struct RenameBody {
  std::optional<std::string> title;
  bool operator==(const RenameBody&) const = default;
};

struct ListQuery {
  std::optional<std::uint32_t> limit;
  std::optional<bool> archived;
  std::optional<std::int64_t> before;      // ms since the epoch
  std::optional<std::string> before_id;  // with `before`: the last listed thread, the cursor's tie-breaker
  bool operator==(const ListQuery&) const = default;
};

struct MessagesQuery {
  std::optional<std::uint32_t> limit;
  std::optional<std::string> before;  // message id
  std::optional<std::string> since;   // message id
  bool operator==(const MessagesQuery&) const = default;
};

struct SearchQuery {
  std::string q;  // empty when not given
  std::optional<std::uint32_t> limit;
  bool operator==(const SearchQuery&) const = default;
};

}  // namespace tavrel::adapters::http_threads

template <>
struct tavrel::json::Describe<tavrel::adapters::http_threads::SendBody> {
  using T = tavrel::adapters::http_threads::SendBody;
  static constexpr std::string_view name = "SendBody";
  static constexpr auto fields = std::tuple{
      json::field("text", &T::text),
      json::field("attachments", &T::attachments, json::with_default),
      json::field("location", &T::location, json::omit_empty),
      json::field("queue", &T::queue, json::with_default),
      json::field("client_id", &T::client_id, json::omit_empty),
  };
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_threads::SendBody)

template <>
struct tavrel::json::Describe<tavrel::adapters::http_threads::RenameBody> {
  using T = tavrel::adapters::http_threads::RenameBody;
  static constexpr std::string_view name = "RenameBody";
  // Optional (absent or null is no title); the array form still has to hold it.
  static constexpr auto fields = std::tuple{json::field("title", &T::title)};
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_threads::RenameBody)

template <>
struct tavrel::json::Describe<tavrel::adapters::http_threads::ListQuery> {
  using T = tavrel::adapters::http_threads::ListQuery;
  static constexpr std::string_view name = "ListQuery";
  static constexpr auto fields = std::tuple{
      json::field("limit", &T::limit),
      json::field("archived", &T::archived),
      json::field("before", &T::before),
      json::field("before_id", &T::before_id),
  };
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_threads::ListQuery)

template <>
struct tavrel::json::Describe<tavrel::adapters::http_threads::MessagesQuery> {
  using T = tavrel::adapters::http_threads::MessagesQuery;
  static constexpr std::string_view name = "MessagesQuery";
  static constexpr auto fields = std::tuple{
      json::field("limit", &T::limit),
      json::field("before", &T::before),
      json::field("since", &T::since),
  };
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_threads::MessagesQuery)

template <>
struct tavrel::json::Describe<tavrel::adapters::http_threads::SearchQuery> {
  using T = tavrel::adapters::http_threads::SearchQuery;
  static constexpr std::string_view name = "SearchQuery";
  static constexpr auto fields = std::tuple{
      json::field("q", &T::q, json::with_default),
      json::field("limit", &T::limit),
  };
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_threads::SearchQuery)
