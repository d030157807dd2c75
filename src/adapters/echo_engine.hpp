#pragma once
// An engine that streams the user's words back, for tests of the turn pipeline.
#include <chrono>

#include "app/ports/engine.hpp"

namespace tavrel::adapters {

// Streams the user's words back, for tests of the turn pipeline.
class EchoEngine final : public app::Engine {
 public:
  static constexpr std::chrono::milliseconds default_step{120};
  explicit EchoEngine(std::chrono::milliseconds step = default_step) : step_(step) {}

  std::string_view name() const override { return "echo"; }  // Engine
  boost::asio::awaitable<Result<app::TurnOutcome>> run(app::TurnRequest request,
                                                       std::shared_ptr<domain::TurnSink> sink) override;

 private:
  std::chrono::milliseconds step_;
};

}  // namespace tavrel::adapters
