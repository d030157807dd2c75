#include "app/schedules/schedule_turns.hpp"

namespace tavrel::app {

boost::asio::awaitable<Result<void>> ChatScheduleTurns::open_turn(domain::Thread thread, std::string prompt) {
  auto sent = co_await chat_->start_turn(std::nullopt, std::move(prompt), {}, std::nullopt, {}, std::move(thread));
  if (!sent) co_return fail(sent.error());
  co_return ok();
}

std::vector<std::string> ChatScheduleTurns::known_channels() const { return chat_->channels()->names(); }

}  // namespace tavrel::app
