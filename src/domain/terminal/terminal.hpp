#pragma once
// The list form of a terminal session, as the terminal service fills it for its answers and events.
#include <cstdint>
#include <optional>
#include <string>

namespace tavrel::domain {

enum class TermKind { shell, claude };

enum class TermState { starting, running, detached, exited, closed };

// One session as clients see it in the list, the open and rename answers and the "terms" event.
struct TermSessionView {
  std::string id;
  TermKind kind = TermKind::shell;
  std::string title;  // empty when the session has none
  std::string cwd;    // the session's working folder
  TermState state = TermState::detached;
  std::uint64_t viewers = 0;  // attached viewers
  std::uint64_t bytes = 0;    // output bytes read so far
  std::uint64_t lagged = 0;   // output events lost to full viewer feeds
  std::optional<std::int32_t> exit_code;  // only while the state is "exited"
  std::int64_t created_ms = 0;  // ms since the epoch
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const TermSessionView&) const = default;
};

}  // namespace tavrel::domain
