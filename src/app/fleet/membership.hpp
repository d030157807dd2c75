#pragma once
// The membership watch: one "fleet_updated" on the chat bus per burst of fleet membership events (after the quiet
// time), so the chat clients reload the status board once.
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/ports/event_bus.hpp"
#include "support/async/broadcast.hpp"
#include "support/core/clock.hpp"

namespace tavrel::app::fleet {

// Runs until the fleet event channel closes or the task is stopped. The clock is required (it stamps each notice).
boost::asio::awaitable<void> membership_watch(async::BroadcastReceiver<std::string> events,
                                              std::shared_ptr<app::EventBus> bus, std::shared_ptr<const Clock> clock,
                                              std::chrono::milliseconds quiet);

}  // namespace tavrel::app::fleet
