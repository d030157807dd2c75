#pragma once
// Carries every chat event to the connected clients and the background tasks that follow the
// conversation, and keeps a short numbered ring so a reconnecting client gets what it missed.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "app/task_kit.hpp"
#include "domain/chat_event.hpp"

namespace tavrel::app {

using SequencedEvent = std::pair<std::uint64_t, domain::ChatEvent>;
using LiveReceiver = Broadcast<domain::ChatEvent>::Receiver;
using SequencedReceiver = Broadcast<SequencedEvent>::Receiver;

// Where a reconnecting client stood: the boot id of the run and the last sequence number it received.
struct ResumePoint {
  std::string boot_id;
  std::uint64_t last_seq = 0;
};

struct Replay {
  std::string boot_id;
  // Every event after the resume point, oldest first; none when the bus can no longer tell (reset).
  std::optional<std::vector<SequencedEvent>> missed;
  SequencedReceiver receiver;  // every event published after the call
  std::uint64_t current_seq = 0;  // the newest event before the call (0: none yet)
};

class EventBus {
 public:
  virtual ~EventBus() = default;
  // Numbers the event and hands it to every reader. Never fails, never waits.
  virtual void publish(domain::ChatEvent event) = 0;
  // Every event published after the call, in order, without numbers.
  virtual LiveReceiver subscribe(const boost::asio::any_io_executor& ex) = 0;
  // What a client missed since `resume`, and a receiver for what follows.
  virtual Replay replay_since(std::optional<ResumePoint> resume, const boost::asio::any_io_executor& ex) = 0;
};

}  // namespace tavrel::app
