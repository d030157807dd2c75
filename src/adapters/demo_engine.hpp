#pragma once
// An engine that answers without any outside program: canned sample answers for demonstrations.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/ports/engine.hpp"
#include "support/async/async_clock.hpp"

namespace tavrel::adapters {

// The text cut after every space; each piece keeps its trailing space.
std::vector<std::string> split_pieces(std::string_view text);

// Waits one step of a canned answer (no wait for a zero step).
boost::asio::awaitable<void> pause_step(async::AsyncClock& clock, std::chrono::milliseconds step);

namespace demo_engine {
// The whole demo answer for a message and its number of attachments.
std::string reply(std::string_view text, std::size_t attachments);
// The keyword part of the greeting test.
bool is_greeting(std::string_view text);
}  // namespace demo_engine

// Canned sample answers chosen by keywords, in Korean or English.
class DemoEngine final : public app::Engine {
 public:
  static constexpr std::chrono::milliseconds default_step{60};
  // No clock: the system clock.
  explicit DemoEngine(std::chrono::milliseconds step = default_step, std::shared_ptr<async::AsyncClock> clock = {})
      : step_(step), clock_(clock ? std::move(clock) : std::make_shared<async::SystemClock>()) {}

  std::string_view name() const override { return "demo"; }  // Engine
  boost::asio::awaitable<Result<app::TurnOutcome>> run(app::TurnRequest request,
                                                       std::shared_ptr<domain::TurnSink> sink) override;

 private:
  std::chrono::milliseconds step_;
  std::shared_ptr<async::AsyncClock> clock_;
};

}  // namespace tavrel::adapters
