#pragma once
// JSON form of a terminal session's list form: every key always written, in this order, exit_code
// null unless the session has exited. A list of sessions is an array of these objects.
#include "domain/terminal/terminal.hpp"
#include "support/core/json/record.hpp"

template <>
struct tavrel::json::Describe<tavrel::domain::TermKind> {
  static constexpr std::string_view name = "TermKind";
  static constexpr std::string_view words[] = {"shell", "claude"};
};
TAVREL_JSON_DECLARE(tavrel::domain::TermKind)

template <>
struct tavrel::json::Describe<tavrel::domain::TermState> {
  static constexpr std::string_view name = "TermState";
  static constexpr std::string_view words[] = {"starting", "running", "detached", "exited", "closed"};
};
TAVREL_JSON_DECLARE(tavrel::domain::TermState)

template <>
struct tavrel::json::Describe<tavrel::domain::TermSessionView> {
  using T = tavrel::domain::TermSessionView;
  static constexpr std::string_view name = "TermSessionView";
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("kind", &T::kind),
      json::field("title", &T::title),
      json::field("cwd", &T::cwd),
      json::field("state", &T::state),
      json::field("viewers", &T::viewers),
      json::field("bytes", &T::bytes),
      json::field("lagged", &T::lagged),
      json::field("exit_code", &T::exit_code),
      json::field("created_ms", &T::created_ms),
      json::field("cols", &T::cols),
      json::field("rows", &T::rows),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::TermSessionView)
TAVREL_JSON_DECLARE(std::vector<tavrel::domain::TermSessionView>)
