#include "adapters/echo_engine.hpp"

#include <fmt/format.h>

#include "adapters/demo_engine.hpp"

namespace tavrel::adapters {

boost::asio::awaitable<Result<app::TurnOutcome>> EchoEngine::run(app::TurnRequest request,
                                                                 std::shared_ptr<domain::TurnSink> sink) {
  sink->set_session("echo-session");
  sink->on_delta("받았습니다: ");
  for (const std::string& piece : split_pieces(request.prompt)) {
    co_await pause_step(*clock_, step_);
    sink->on_delta(piece);
  }
  if (!request.attachments.empty()) {
    sink->on_delta(fmt::format("\n\n첨부 {}개도 함께 받았습니다.", request.attachments.size()));
  }
  co_return app::TurnOutcome::answered();
}

}  // namespace tavrel::adapters
