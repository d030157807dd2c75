#pragma once
// An engine that answers without any outside program: canned sample answers for demonstrations.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/engines/paced_engine.hpp"

namespace tavrel::adapters {

namespace demo_engine {
// The whole demo answer for a message and its number of attachments.
std::string reply(std::string_view text, std::size_t attachments);
// The keyword part of the greeting test.
bool is_greeting(std::string_view text);
}  // namespace demo_engine

// Canned sample answers chosen by keywords, in Korean or English.
class DemoEngine final : public PacedEngine {
 public:
  static constexpr std::chrono::milliseconds default_step{60};
  // No clock: the system clock.
  explicit DemoEngine(std::chrono::milliseconds step = default_step, std::shared_ptr<async::AsyncClock> clock = {})
      : PacedEngine(step, std::move(clock)) {}

  std::string_view name() const override { return "demo"; }  // Engine
  boost::asio::awaitable<Result<app::TurnOutcome>> run(app::TurnRequest request,
                                                       std::shared_ptr<domain::TurnSink> sink) override;
};

}  // namespace tavrel::adapters
