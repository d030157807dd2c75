#include "adapters/engines/echo_engine.hpp"

#include <fmt/format.h>

namespace tavrel::adapters {

boost::asio::awaitable<Result<app::TurnOutcome>> EchoEngine::run(app::TurnRequest request,
                                                                 std::shared_ptr<domain::TurnSink> sink) {
  sink->set_session("echo-session");
  sink->on_delta("받았습니다: ");
  co_await stream(std::move(request.prompt), *sink);
  if (!request.attachments.empty()) {
    sink->on_delta(fmt::format("\n\n첨부 {}개도 함께 받았습니다.", request.attachments.size()));
  }
  co_return app::TurnOutcome::answered();
}

}  // namespace tavrel::adapters
