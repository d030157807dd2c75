#include "app/cards/threads.hpp"

#include "app/chat/service.hpp"

namespace tavrel::app::cards {

boost::asio::awaitable<void> archive_thread(ChatService& chat, std::string thread_id) {
  domain::DisplayUpdate archive;
  archive.archived = true;
  (void)co_await chat.update_display(std::move(thread_id), std::move(archive));
}

bool add_ended(const domain::ChatEvent& event, Batch& batch) {
  const auto* ended = std::get_if<domain::chat_event::MessageEnded>(&event);
  if (ended == nullptr) return false;
  if (ended->ok) batch.emplace_back(ended->thread_id, ended->message_id);
  return true;
}

}  // namespace tavrel::app::cards
