#include "app/fakes/fake_engine.hpp"

namespace tavrel::testing {

boost::asio::awaitable<app::RunResult> ScriptedEngine::run(app::TurnRequest request,
                                                           std::shared_ptr<domain::TurnSink> sink) {
  Script script;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(request);
    if (!scripts_.empty()) {
      script = std::move(scripts_.front());
      scripts_.pop_front();
    }
  }
  if (!script) script = fallback ? fallback : answer_with({"답"});
  co_return co_await script(request, *sink);
}

std::optional<app::OpenedTurnReceiver> ScriptedEngine::take_opened_turns() {
  if (!opens_turns || taken_) return std::nullopt;
  taken_ = true;
  auto [tx, rx] = app::Mpsc<app::OpenedTurn>::make(ex_);
  opened_tx_ = std::move(tx);
  return std::move(rx);
}

ScriptedEngine::Script answer_with(std::vector<std::string> pieces, app::RunResult result, std::string session) {
  return [pieces, result, session](app::TurnRequest&, domain::TurnSink& sink) -> boost::asio::awaitable<app::RunResult> {
    if (!session.empty()) sink.set_session(session);
    for (auto& p : pieces) sink.on_delta(p);
    co_return result;
  };
}

ScriptedEngine::Script hold_until(std::shared_ptr<app::Gate> gate, std::vector<std::string> pieces) {
  return [gate, pieces](app::TurnRequest&, domain::TurnSink& sink) -> boost::asio::awaitable<app::RunResult> {
    for (auto& p : pieces) sink.on_delta(p);
    co_await gate->wait();
    co_return app::RunResult::done();
  };
}

}  // namespace tavrel::testing
