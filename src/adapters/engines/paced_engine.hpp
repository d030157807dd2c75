#pragma once
// What the canned engines share: an answer written to the sink piece by piece, one step apart.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/ports/engine.hpp"
#include "support/async/async_clock.hpp"

namespace tavrel::adapters {

// The text cut after every space; each piece keeps its trailing space.
std::vector<std::string> split_pieces(std::string_view text);

// An engine that writes a ready answer a piece at a time, waiting one step before each piece.
class PacedEngine : public app::Engine {
 protected:
  // No clock: the system clock.
  PacedEngine(std::chrono::milliseconds step, std::shared_ptr<async::AsyncClock> clock)
      : step_(step), clock_(clock ? std::move(clock) : std::make_shared<async::SystemClock>()) {}

  // Writes the pieces of text (split_pieces) to the sink, one step apart (no wait for a zero step).
  boost::asio::awaitable<void> stream(std::string text, domain::TurnSink& sink);

 private:
  std::chrono::milliseconds step_;
  std::shared_ptr<async::AsyncClock> clock_;
};

}  // namespace tavrel::adapters
