#pragma once
// The schedule runner's view of the chat service: thread creation, the opening event and the turn start.
#include <memory>

#include "app/chat/service.hpp"
#include "app/schedules/run_schedule.hpp"

namespace tavrel::app {

class ChatScheduleTurns final : public run_schedule::ScheduleTurns {
 public:
  explicit ChatScheduleTurns(std::shared_ptr<ChatService> chat) : chat_(std::move(chat)) {}

  // ScheduleTurns
  boost::asio::awaitable<Result<void>> create_thread(domain::Thread thread) override;
  void publish_thread_opened(domain::Thread thread) override;
  std::vector<std::string> known_channels() const override;
  boost::asio::awaitable<Result<void>> send_turn(std::string thread_id, std::string prompt) override;

 private:
  std::shared_ptr<ChatService> chat_;
};

}  // namespace tavrel::app
