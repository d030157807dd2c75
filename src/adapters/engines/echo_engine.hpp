#pragma once
// An engine that streams the user's words back, for tests of the turn pipeline.
#include <chrono>

#include "adapters/engines/paced_engine.hpp"

namespace tavrel::adapters {

// Streams the user's words back, for tests of the turn pipeline.
class EchoEngine final : public PacedEngine {
 public:
  static constexpr std::chrono::milliseconds default_step{120};
  // No clock: the system clock.
  explicit EchoEngine(std::chrono::milliseconds step = default_step, std::shared_ptr<async::AsyncClock> clock = {})
      : PacedEngine(step, std::move(clock)) {}

  std::string_view name() const override { return "echo"; }  // Engine
  boost::asio::awaitable<Result<app::TurnOutcome>> run(app::TurnRequest request,
                                                       std::shared_ptr<domain::TurnSink> sink) override;
};

}  // namespace tavrel::adapters
