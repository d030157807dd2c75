#pragma once
// The cards worker, a task of the card service: follows the chat events, archives a thread whose finished answer
// reports a finished submission, announces deck changes after each burst of events and starts collection runs.
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/cards/collect.hpp"
#include "app/cards/threads.hpp"
#include "app/ports/event_bus.hpp"

namespace tavrel::app::cards {

class CardService;

// The wait after a waking event, so that a burst of events makes one notice and at most one run.
inline constexpr std::int64_t kSettleMs = 300;
inline constexpr std::uint32_t kMarkerMessages = 3;

// Thread and answer events wake the worker; a finished answer also joins the batch.
bool worker_wakes(const domain::ChatEvent& event, Batch& batch);

struct WorkerOptions {
  std::int64_t settle_ms = kSettleMs;
  bool collect_enabled = false;  // TAVREL_SCHEDULES was present at the start
  CollectPorts collect;
};

boost::asio::awaitable<void> cards_worker(std::shared_ptr<CardService> cards,
                                          std::shared_ptr<BusReceiver<SharedEvent>> events, WorkerOptions options);

// Subscribes to the service's bus now and gives what starts the worker on `loop` (once; a task of the loop, which
// shutdown stops, as are the runs it starts). Nothing starts without a bus or a chat service.
std::function<void()> spawn_worker(std::shared_ptr<CardService> cards, const boost::asio::any_io_executor& loop,
                                   WorkerOptions options);

}  // namespace tavrel::app::cards
