#pragma once
// Request records of the terminal routes: the open body (the one body that refuses keys it does not
// know), the rename body, and the queries of the terminal event stream and of the terminal socket.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "support/core/json/record.hpp"

namespace tavrel::adapters::http_terminal {

struct OpenBody {
  std::string kind;  // "shell" or "claude"; checked by the handler
  std::optional<std::string> cwd;
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
  std::optional<std::string> title;
  bool operator==(const OpenBody&) const = default;
};

struct RenameBody {
  std::string title;
  bool operator==(const RenameBody&) const = default;
};

struct EventsQuery {
  std::optional<std::string> token;
  bool operator==(const EventsQuery&) const = default;
};

struct WsQuery {
  std::optional<std::string> ticket;
  std::optional<std::uint64_t> since;  // output offset to replay from
  std::optional<std::uint32_t> cols;
  std::optional<std::uint32_t> rows;
  bool operator==(const WsQuery&) const = default;
};

// A size read as 32 bits for a session that keeps 16: values past 65535 become 65535 instead of
// wrapping round to a small size.
constexpr std::uint16_t clamp_size(std::uint32_t n) {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(n, std::numeric_limits<std::uint16_t>::max()));
}

}  // namespace tavrel::adapters::http_terminal

template <>
struct tavrel::json::Describe<tavrel::adapters::http_terminal::OpenBody> {
  using T = tavrel::adapters::http_terminal::OpenBody;
  static constexpr std::string_view name = "OpenBody";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{
      json::field("kind", &T::kind),
      json::field("cwd", &T::cwd),
      json::field("cols", &T::cols),
      json::field("rows", &T::rows),
      json::field("title", &T::title),
  };
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_terminal::OpenBody)

template <>
struct tavrel::json::Describe<tavrel::adapters::http_terminal::RenameBody> {
  using T = tavrel::adapters::http_terminal::RenameBody;
  static constexpr std::string_view name = "RenameBody";
  static constexpr auto fields = std::tuple{json::field("title", &T::title)};
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_terminal::RenameBody)

template <>
struct tavrel::json::Describe<tavrel::adapters::http_terminal::EventsQuery> {
  using T = tavrel::adapters::http_terminal::EventsQuery;
  static constexpr std::string_view name = "EventsQuery";
  static constexpr auto fields = std::tuple{json::field("token", &T::token)};
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_terminal::EventsQuery)

template <>
struct tavrel::json::Describe<tavrel::adapters::http_terminal::WsQuery> {
  using T = tavrel::adapters::http_terminal::WsQuery;
  static constexpr std::string_view name = "WsQuery";
  static constexpr auto fields = std::tuple{
      json::field("ticket", &T::ticket),
      json::field("since", &T::since),
      json::field("cols", &T::cols),
      json::field("rows", &T::rows),
  };
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_terminal::WsQuery)
