#pragma once
// The chat event bus: every published event gets a sequence number (from 1 per run), is kept in a ring so
// that a reconnecting stream can receive what it missed, and reaches every live receiver.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/chat/event.hpp"

namespace tavrel::app {

// A live receiver of the bus. A receiver that falls too far behind is told how many items it lost and goes
// on with the newer ones.
template <class Item>
class BusReceiver {
 public:
  struct Lagged {
    std::uint64_t missed = 0;
  };
  struct Closed {};
  using Next = std::variant<Item, Lagged, Closed>;

  virtual ~BusReceiver() = default;
  // The next item, a lag report, or the end of the bus.
  virtual boost::asio::awaitable<Next> next() = 0;
  // The next item if one is ready, without waiting.
  virtual std::optional<Next> try_next() = 0;
};

using SharedEvent = std::shared_ptr<const domain::ChatEvent>;

// The bytes one numbered event takes on the wire, made once by the first stream that writes it and then
// shared, unchanged, by every stream (the bytes depend only on the event and its number).
struct WireForm {
  std::once_flag once;
  std::string bytes;
};

struct Sequenced {
  std::uint64_t seq = 0;
  SharedEvent event;
  std::shared_ptr<WireForm> wire;  // none: each stream formats the event itself
};

// The last event a client saw: the run (boot id) and its sequence number.
struct BusPosition {
  std::string boot_id;
  std::uint64_t seq = 0;
};

class EventBus;

struct ReplayAnswer {
  std::string boot_id;                           // names this run of the hub
  std::unique_ptr<BusReceiver<Sequenced>> live;  // every event published after the call
  std::uint64_t current = 0;                     // the newest event before the call (0: none yet)
  std::optional<std::vector<Sequenced>> missed;  // oldest first; none when no replay is possible
  // The bus that answered, when it is shared and may be asked again (streams of one loop then share one live
  // receiver of it); empty otherwise.
  std::weak_ptr<EventBus> source;
};

// One point of the bus and what the streamed answers of one thread held at it, taken in one step: every delta
// numbered at or before `seq` is in its answer's text, none after. A read of the thread's messages taken after
// the mark shows those answers as of the mark (see EventBus::stream_mark).
struct StreamMark {
  struct Answer {
    std::string message_id;
    std::uint64_t started = 0;  // the number of its message_started
    bool ended = false;         // its message_ended is numbered at or before the mark
    std::string text;           // while not ended: its text at the mark
  };
  std::string boot_id;
  std::uint64_t seq = 0;  // the newest event at the mark (0: none yet)
  std::vector<Answer> answers;
};

class EventBus {
 public:
  virtual ~EventBus() = default;

  // Numbers the event, keeps it in the ring and hands it to every receiver. Never waits; a bus without
  // receivers is no error.
  virtual void publish(domain::ChatEvent event) = 0;

  // A receiver of the bare live events from now on.
  virtual std::unique_ptr<BusReceiver<SharedEvent>> subscribe() = 0;
  // The same without the message deltas (the pieces of streaming answers), for a watcher that only cares how
  // answers and threads begin and end: a streaming answer then never wakes it.
  virtual std::unique_ptr<BusReceiver<SharedEvent>> subscribe_without_deltas() { return subscribe(); }

  // Under the ring lock: trims the ring, subscribes a sequenced receiver and reads the current number, so that
  // the missed list and the live receiver meet without a gap. The missed events come only when `last` names
  // this run, is not ahead of the current number and the ring still reaches back to it. Never fails.
  virtual ReplayAnswer replay_since(std::optional<BusPosition> last) = 0;

  // The current point of the bus with the answers of `thread_id` it follows: those whose message_started
  // (delivery "streaming") it numbered, from then until a while after their message_ended. None from a bus that
  // follows no answers.
  virtual std::optional<StreamMark> stream_mark(std::string_view /*thread_id*/) { return std::nullopt; }
};

}  // namespace tavrel::app
