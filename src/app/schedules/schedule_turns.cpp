#include "app/schedules/schedule_turns.hpp"

#include "domain/chat/event.hpp"

namespace tavrel::app {

boost::asio::awaitable<Result<void>> ChatScheduleTurns::create_thread(domain::Thread thread) {
  co_return co_await chat_->thread_store()->create(std::move(thread));
}

void ChatScheduleTurns::publish_thread_opened(domain::Thread thread) {
  chat_->bus()->publish(domain::ChatEvent{domain::chat_event::ThreadOpened{std::move(thread)}});
}

std::vector<std::string> ChatScheduleTurns::known_channels() const { return chat_->channels()->names(); }

boost::asio::awaitable<Result<void>> ChatScheduleTurns::send_turn(std::string thread_id, std::string prompt) {
  auto sent = co_await chat_->start_turn(std::move(thread_id), std::move(prompt), {}, std::nullopt);
  if (!sent) co_return fail(sent.error());
  co_return ok();
}

}  // namespace tavrel::app
