#pragma once
// The stream pump of the chat event stream and of the fleet event stream: a bounded channel between a producer
// task and the answer body, a resume from the last event id, and a "reset" event when the missed events are no
// longer held; the live part of a chat stream goes through the live fan-out of its loop.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "adapters/http/sse.hpp"
#include "app/ports/event_bus.hpp"
#include "domain/chat/event.hpp"
#include "support/core/json/json.hpp"

namespace tavrel::adapters::events {

inline constexpr std::chrono::milliseconds kKeepAlive{50'000};
inline constexpr std::string_view kKeepAliveText = "keep-alive";

// "<boot id>-<seq>".
std::string format_event_id(std::string_view boot_id, std::uint64_t seq);
// Trimmed, split at the last "-": the boot id (may be empty or hold hyphens) and the sequence number (decimal,
// optional leading "+"); none when there is no hyphen or the number does not read.
std::optional<std::pair<std::string, std::uint64_t>> parse_event_id(std::string_view text);

// The stream form of a chat event: its type word as the event name, its compact JSON as data, and the id.
http::SseEvent chat_event_sse(const domain::ChatEvent& event, std::optional<std::string> id);
// "reset" with data "{}" and the id when one is given.
http::SseEvent reset_event(std::optional<std::string> id);

// The task body of one chat stream: the replayed events (or a reset), then the live ones, each at most once,
// filtered by thread. Ends when the client has gone or the bus closes.
boost::asio::awaitable<void> thread_event_producer(std::optional<std::string> thread, app::ReplayAnswer replay,
                                                   http::SseSender out);

// The task body of one fleet stream: a "snapshot" event with the node list, then every fleet event text as it
// comes (its "type" member as the event name). A receiver that lagged loses the events silently.
boost::asio::awaitable<void> fleet_snapshot_producer(std::vector<json::Value> nodes,
                                                     std::unique_ptr<app::BusReceiver<std::string>> fleet,
                                                     http::SseSender out);

// A bounded stream (256 events waiting at most) with its producer started on `executor`.
std::shared_ptr<http::EventStream> spawn_stream(boost::asio::any_io_executor executor,
                                                std::optional<std::string> thread, app::ReplayAnswer replay);
std::shared_ptr<http::EventStream> spawn_stream(boost::asio::any_io_executor executor,
                                                std::vector<json::Value> nodes,
                                                std::unique_ptr<app::BusReceiver<std::string>> fleet);

// The chat event streams a hub has opened, for its stop: once the bus has closed its numbered channel
// (BroadcastBus::close_streams), each stream writes the events published before that and ends, and the stop waits
// for those ends within a bound. Any thread.
class StreamRoll {
 public:
  void add(const std::shared_ptr<http::EventStream>& stream);
  // Streams whose connection has not yet had their end: written it after their last chunk, or seen the client go.
  std::size_t open() const;
  // Waits until no stream is open or `limit` has passed; the number still open then.
  boost::asio::awaitable<std::size_t> ended_within(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mu_;
  // Ended ones are dropped once the list has doubled since the last look.
  std::vector<std::weak_ptr<http::EventStream>> streams_;
  std::size_t looked_at_ = 0;
};

}  // namespace tavrel::adapters::events
