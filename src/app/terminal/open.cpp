#include "app/terminal/open.hpp"

#include <exception>
#include <utility>

#include "support/async/blocking.hpp"
#include "support/core/log.hpp"

namespace tavrel::app::terminal {
namespace {

constexpr std::string_view kTarget = "tavrel_server::app::terminal";

}  // namespace

boost::asio::awaitable<std::expected<TermSessionView, OpenError>> open_session(
    std::shared_ptr<TerminalService> service, OpenRequest request) {
  const TermKind kind = request.kind;
  auto job = [service, request = std::move(request)] {
    return service->open(request.kind, request.cwd, request.cols, request.rows, request.title);
  };
  std::expected<TermSessionView, OpenError> opened;
  try {
    opened = co_await async::on_blocking_pool(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(OpenError{OpenErrorKind::failed, {}, e.what()});
  }
  if (opened) log::info(kTarget, "터미널: 열림", {{"id", opened->id}, {"kind", kind == TermKind::shell ? "shell" : "claude"}});
  co_return opened;
}

std::expected<void, TermError> close_session(TerminalService& service, const std::string& id) {
  auto closed = service.close(id);
  if (closed) log::info(kTarget, "터미널: 닫힘", {{"id", id}});
  return closed;
}

}  // namespace tavrel::app::terminal
