#include "app/chat/sends_in_flight.hpp"

#include <utility>

namespace tavrel::app {

boost::asio::awaitable<std::optional<domain::ClientSend>> SendsInFlight::Send::ended() {
  (void)co_await done_.receive();
  std::lock_guard lk(mu_);
  co_return sent_;
}

void SendsInFlight::Send::end(std::optional<domain::ClientSend> sent) {
  {
    std::lock_guard lk(mu_);
    sent_ = std::move(sent);
  }
  done_.close();
}

std::shared_ptr<SendsInFlight::Send> SendsInFlight::join(const std::string& id) {
  std::lock_guard lk(mu_);
  auto [it, fresh] = sends_.try_emplace(id, nullptr);
  if (!fresh) return it->second;
  it->second = std::make_shared<Send>();
  return nullptr;
}

void SendsInFlight::finish(const std::string& id, std::optional<domain::ClientSend> sent) {
  std::shared_ptr<Send> send;
  {
    std::lock_guard lk(mu_);
    auto it = sends_.find(id);
    if (it == sends_.end()) return;
    send = std::move(it->second);
    sends_.erase(it);
  }
  send->end(std::move(sent));
}

}  // namespace tavrel::app
