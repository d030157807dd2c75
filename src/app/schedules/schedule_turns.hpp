#pragma once
// The schedule runner's view of the chat service: the turn that opens a thread, stored with it.
#include <memory>

#include "app/chat/service.hpp"
#include "app/schedules/run_schedule.hpp"

namespace tavrel::app {

class ChatScheduleTurns final : public run_schedule::ScheduleTurns {
 public:
  explicit ChatScheduleTurns(std::shared_ptr<ChatService> chat) : chat_(std::move(chat)) {}

  // ScheduleTurns
  boost::asio::awaitable<Result<void>> open_turn(domain::Thread thread, std::string prompt) override;
  std::vector<std::string> known_channels() const override;

 private:
  std::shared_ptr<ChatService> chat_;
};

}  // namespace tavrel::app
