#pragma once
// An engine that streams the user's words back, for tests of the turn pipeline.
#include <chrono>

#include "app/ports/engine.hpp"
#include "support/async/async_clock.hpp"

namespace tavrel::adapters {

// Streams the user's words back, for tests of the turn pipeline.
class EchoEngine final : public app::Engine {
 public:
  static constexpr std::chrono::milliseconds default_step{120};
  // No clock: the system clock.
  explicit EchoEngine(std::chrono::milliseconds step = default_step, std::shared_ptr<async::AsyncClock> clock = {})
      : step_(step), clock_(clock ? std::move(clock) : std::make_shared<async::SystemClock>()) {}

  std::string_view name() const override { return "echo"; }  // Engine
  boost::asio::awaitable<Result<app::TurnOutcome>> run(app::TurnRequest request,
                                                       std::shared_ptr<domain::TurnSink> sink) override;

 private:
  std::chrono::milliseconds step_;
  std::shared_ptr<async::AsyncClock> clock_;
};

}  // namespace tavrel::adapters
