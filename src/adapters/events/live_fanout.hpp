#pragma once
// The live part of the chat event streams of one loop, done once for all of them: one receiver of the bus per
// (executor, bus) hands every new event to each stream that keeps up, without waking the streams' producers.
// A producer joins once it has caught up with its own receiver and gets its stream back when the stream can no
// longer take an event at once (its queue is full), when the client has gone, or when the bus closes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "adapters/http/sse.hpp"
#include "app/ports/event_bus.hpp"
#include "domain/chat/event.hpp"

namespace tavrel::adapters::events {

// The thread filter: events of no thread always pass; the texts compare byte for byte.
bool passes(const std::optional<std::string>& filter, const domain::ChatEvent& event);
// The same for an event of `thread` (domain::thread_of), looked up once for many filters.
bool passes(const std::optional<std::string>& filter, std::optional<std::string_view> thread);

// The framed event with its id, made by the first stream that writes it and shared by all the others.
std::shared_ptr<const std::string> wire_of(const app::Sequenced& item, const std::string& boot);

// Why a stream's producer has its stream back.
enum class LiveEnd {
  client_gone,  // the stream was closed: the producer ends
  bus_closed,   // every event has been handed over and the bus is closed: the producer ends
  queue_full,   // the next event did not fit: the producer sends it, and what follows, itself
  stopped,      // the fan-out stopped (its loop stops): the producer goes on alone and does not join again
};

class LiveFanout;

// A producer's place in the fan-out of its stream's executor: taken before its last look at its own receiver,
// so that the fan-out already receives whatever that look may miss. Dropping it leaves the fan-out, which ends
// with its last stream.
class LiveTicket {
 public:
  // The fan-out of (`executor`, the bus `source`), started when there is none. An empty ticket when the bus is
  // gone or `executor` is not running on the calling thread alone (the fan-out must never run beside the
  // producers it serves).
  static LiveTicket take(const boost::asio::any_io_executor& executor, const std::weak_ptr<app::EventBus>& source);

  LiveTicket() = default;
  LiveTicket(LiveTicket&& other) noexcept;
  LiveTicket& operator=(LiveTicket&& other) noexcept;
  LiveTicket(const LiveTicket&) = delete;
  LiveTicket& operator=(const LiveTicket&) = delete;
  ~LiveTicket();

  explicit operator bool() const { return fanout_ != nullptr; }

  // Hands the stream to the fan-out from `position` on (the seq of the last event the stream has, or skipped)
  // and waits until the fan-out gives it back; `position` then is the seq of the last event the stream got
  // or skipped through the fan-out. Call it on the ticket's executor, in the same step as the last look at the
  // producer's own receiver that found nothing, and once per ticket. The fan-out hands over events by `filter`
  // (see passes). Cancellation raises operation_aborted; the stream has then left the fan-out.
  boost::asio::awaitable<LiveEnd> follow(std::optional<std::string> filter, std::shared_ptr<http::EventStream> stream,
                                         std::uint64_t& position);

 private:
  void leave();

  std::shared_ptr<LiveFanout> fanout_;
};

// The live fan-outs running now on every executor, and the streams they serve. For tests, read while the loops
// are idle: none is left once their streams have gone.
struct LiveFanoutCounts {
  std::size_t fanouts = 0;
  std::size_t streams = 0;
};
LiveFanoutCounts live_fanout_counts();

}  // namespace tavrel::adapters::events
