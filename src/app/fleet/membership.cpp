#include "app/fleet/membership.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "domain/chat/event.hpp"
#include "domain/fleet/board.hpp"

namespace tavrel::app::fleet {

namespace asio = boost::asio;

asio::awaitable<void> membership_watch(async::BroadcastReceiver<std::string> events, std::shared_ptr<app::EventBus> bus,
                                       std::shared_ptr<const Clock> clock, std::chrono::milliseconds quiet) {
  for (;;) {
    auto item = co_await events.recv();
    if (item.is_closed()) co_return;
    if (item.is_value() && !domain::fleet::is_membership_event(*item.value)) continue;
    asio::steady_timer pause(co_await asio::this_coro::executor, quiet);
    co_await pause.async_wait(asio::use_awaitable);
    for (;;) {
      auto more = events.try_recv();
      if (!more || !more->is_value()) break;
    }
    if (bus) bus->publish(domain::ChatEvent{domain::chat_event::FleetUpdated{clock->now_ms()}});
  }
}

}  // namespace tavrel::app::fleet
