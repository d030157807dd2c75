#pragma once
// The cards worker: follows the chat events, archives a thread whose finished answer reports a finished
// submission, announces deck changes after each burst of events and starts collection runs.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "adapters/api/cards/collect.hpp"
#include "adapters/api/state.hpp"
#include "app/cards/threads.hpp"
#include "app/ports/event_bus.hpp"
#include "support/async/task.hpp"

namespace tavrel::adapters::http_cards {

// The wait after a waking event, so that a burst of events makes one notice and at most one run.
inline constexpr std::int64_t kSettleMs = 300;
inline constexpr std::uint32_t kMarkerMessages = 3;

using app::cards::Batch;

// Thread and answer events wake the worker; a finished answer also joins the batch.
bool worker_wakes(const domain::ChatEvent& event, Batch& batch);

struct WorkerOptions {
  std::int64_t settle_ms = kSettleMs;
  bool collect_enabled = false;  // TAVREL_SCHEDULES was present at the start
  CollectOptions collect;
};

boost::asio::awaitable<void> cards_worker(std::shared_ptr<const http_api::ApiState> state,
                                          std::shared_ptr<app::BusReceiver<app::SharedEvent>> events,
                                          WorkerOptions options);

// Subscribes to the bus now and gives what starts the worker on `loop` (once; a task of the loop, which shutdown
// stops, as are the runs it starts). Collection follows TAVREL_SCHEDULES in the state's environment as it is now
// and locks `collect_lock`.
std::function<void()> spawn_worker(std::shared_ptr<const http_api::ApiState> state,
                                   const boost::asio::any_io_executor& loop, std::filesystem::path collect_lock);

}  // namespace tavrel::adapters::http_cards
