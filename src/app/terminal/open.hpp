#pragma once
// Opening a session from a coroutine (the service's blocking open, run on the blocking pool) and closing one, as
// a client asks for them, with their log lines.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/terminal/service.hpp"

namespace tavrel::app::terminal {

struct OpenRequest {
  TermKind kind = TermKind::shell;
  std::optional<std::string> cwd;  // none: the launcher's own folder
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  std::optional<std::string> title;
};

// Opens the session on the blocking pool and logs INFO "터미널: 열림" {id, kind} once it runs. A failure of the
// job itself (an exception, the wait cancelled) is an OpenError of kind `failed` with its text.
boost::asio::awaitable<std::expected<TermSessionView, OpenError>> open_session(
    std::shared_ptr<TerminalService> service, OpenRequest request);

// TerminalService::close, logging INFO "터미널: 닫힘" {id} once it is done (also for a session closed a moment
// before). The sweep's and the shutdown's closes do not log.
std::expected<void, TermError> close_session(TerminalService& service, const std::string& id);

}  // namespace tavrel::app::terminal
