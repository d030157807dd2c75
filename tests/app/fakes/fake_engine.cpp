#include "app/fakes/fake_engine.hpp"

namespace tavrel::testing {

boost::asio::awaitable<Result<app::TurnOutcome>> ScriptedEngine::run(app::TurnRequest request,
                                                                    std::shared_ptr<domain::TurnSink> sink) {
  Script script;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(request);
    if (run_errors > 0) {
      --run_errors;
      co_return fail(Error::internal("엔진 내부 오류"));
    }
    if (!scripts_.empty()) {
      script = std::move(scripts_.front());
      scripts_.pop_front();
    }
  }
  if (!script) script = fallback ? fallback : answer_with({"답"});
  co_return co_await script(request, *sink);
}

namespace {

class ChannelReceiver final : public app::OpenedTurnReceiver {
 public:
  explicit ChannelReceiver(app::Mpsc<app::OpenedTurn>::Receiver rx) : rx_(std::move(rx)) {}
  boost::asio::awaitable<std::optional<app::OpenedTurn>> next() override { co_return co_await rx_.recv(); }

 private:
  app::Mpsc<app::OpenedTurn>::Receiver rx_;
};

}  // namespace

std::shared_ptr<app::OpenedTurnReceiver> ScriptedEngine::take_opened_turns() {
  if (!opens_turns || taken_) return nullptr;
  taken_ = true;
  auto [tx, rx] = app::Mpsc<app::OpenedTurn>::make(ex_);
  opened_tx_ = std::move(tx);
  return std::make_shared<ChannelReceiver>(std::move(rx));
}

app::OpenedTurn opened_turn(std::string thread_id, app::Mpsc<std::shared_ptr<domain::TurnSink>>::Sender sinks,
                            app::Mpsc<app::TurnOutcome>::Receiver outcomes) {
  auto rx = std::make_shared<app::Mpsc<app::TurnOutcome>::Receiver>(std::move(outcomes));
  app::OpenedTurn t;
  t.thread_id = std::move(thread_id);
  t.reply = [sinks](std::shared_ptr<domain::TurnSink> sink) { sinks.send(std::move(sink)); };
  t.outcome = [rx]() -> boost::asio::awaitable<app::TurnOutcome> {
    auto v = co_await rx->recv();
    if (!v) co_return app::TurnOutcome::failed("⚠️ 답을 받지 못하고 끝났어요. 같은 말을 다시 보내 주세요.");
    co_return std::move(*v);
  };
  return t;
}

ScriptedEngine::Script answer_with(std::vector<std::string> pieces, app::TurnOutcome result, std::string session) {
  return [pieces, result, session](app::TurnRequest&, domain::TurnSink& sink) -> boost::asio::awaitable<app::TurnOutcome> {
    if (!session.empty()) sink.set_session(session);
    for (auto& p : pieces) sink.on_delta(p);
    co_return result;
  };
}

ScriptedEngine::Script hold_until(std::shared_ptr<Gate> gate, std::vector<std::string> pieces) {
  return [gate, pieces](app::TurnRequest&, domain::TurnSink& sink) -> boost::asio::awaitable<app::TurnOutcome> {
    for (auto& p : pieces) sink.on_delta(p);
    co_await gate->wait();
    co_return app::TurnOutcome::answered();
  };
}

}  // namespace tavrel::testing
