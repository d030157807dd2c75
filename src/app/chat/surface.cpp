// The chat service's browser-surface and attachment reads: plain steps over the stores and the bus.
#include "app/chat/service.hpp"

#include <utility>

#include "domain/chat/event.hpp"

namespace tavrel::app {

asio::awaitable<Result<std::optional<domain::Attachment>>> ChatService::attachment(std::string id) {
  co_return co_await attachment_store_->get(std::move(id));
}

asio::awaitable<Result<std::optional<std::string>>> ChatService::read_blob(std::string stored_name) {
  co_return co_await blob_store_->read(std::move(stored_name));
}

asio::awaitable<Result<bool>> ChatService::show_surface(std::string thread_id, domain::Surface surface) {
  auto thread = co_await thread_store_->get(thread_id);
  if (!thread) co_return fail(std::move(thread.error()));
  if (!*thread) co_return false;
  bus_->publish(domain::chat_event::Surface{std::move(thread_id), std::move(surface)});
  co_return true;
}

asio::awaitable<Result<bool>> ChatService::ask_surface(std::string thread_id, std::string request_id,
                                                       domain::SurfaceQuery query) {
  auto thread = co_await thread_store_->get(thread_id);
  if (!thread) co_return fail(std::move(thread.error()));
  if (!*thread) co_return false;
  bus_->publish(domain::chat_event::SurfaceQuery{std::move(request_id), std::move(thread_id), std::move(query)});
  co_return true;
}

}  // namespace tavrel::app
