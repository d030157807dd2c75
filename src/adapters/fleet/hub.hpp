#pragma once
// The fleet hub: the one object that holds the fleet's shared state while the hub runs. Behind one blocking lock
// (held for table work only, never across a wait or a socket write) it keeps the node records, the open lines,
// the calls waiting for answers, the line-down times, the claims and turn queues, the request replay cache, the
// flap records, the reconcile back-off records, the one counter of line generations and call ids, and the
// persisted fleet state. Outside the lock: the fleet event channel (256 events), the reconcile wake-up and the
// state store.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/fleet/act_log.hpp"
#include "adapters/fleet/state_file.hpp"
#include "app/fleet/ports.hpp"
#include "app/ports/event_bus.hpp"
#include "domain/fleet/desired.hpp"
#include "domain/fleet/node.hpp"
#include "domain/fleet/select.hpp"
#include "domain/fleet/state.hpp"
#include "support/async/async_mutex.hpp"
#include "support/async/broadcast.hpp"
#include "support/async/channel.hpp"
#include "support/async/oneshot.hpp"
#include "support/core/json/json.hpp"
#include "support/core/result.hpp"

namespace tavrel::adapters::fleet {

// A frame waiting in a line's out-queue: its text and, for a call frame, the call's id (0 for none).
struct OutFrame {
  std::string text;
  std::uint64_t call = 0;
};

// A line's out-queue: at most 256 ready frames and 32 MiB of their text (a call of the largest body fits). One
// line writer takes from it; a call that ends takes its frame back out at once (forget), so a node that stops
// reading holds only the frames of calls still waiting.
class OutChannel {
 public:
  static constexpr std::size_t kCapacity = 256;
  static constexpr std::size_t kMaxBytes = 32 * 1024 * 1024;
  // Without waiting; false when the queue is full (in frames or bytes) or closed.
  bool try_send(OutFrame frame);
  // The next frame (its bytes leave the count); nullopt once the queue is closed and drained.
  boost::asio::awaitable<std::optional<OutFrame>> receive();
  // Drops the queued frame of the call, if it is still queued.
  void forget(std::uint64_t call);
  void close();
  bool is_closed() const;
  std::size_t bytes() const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<OutFrame> frames_;  // guarded by mu_
  std::size_t bytes_ = 0;        // guarded by mu_
  bool closed_ = false;          // guarded by mu_
  async::Channel<char> wake_{1};  // a token after each send and at the close
};

// The sending end of a line's out-queue. The queue closes when the last sending end goes: the line writer then
// sends a close frame and ends.
class OutQueue {
 public:
  explicit OutQueue(std::shared_ptr<OutChannel> channel) : channel_(std::move(channel)) {}
  ~OutQueue() { channel_->close(); }
  OutQueue(const OutQueue&) = delete;
  OutQueue& operator=(const OutQueue&) = delete;
  // Without waiting; false when the queue is full or closed.
  bool try_send(OutFrame frame) { return channel_->try_send(std::move(frame)); }
  // The queue itself, to take a frame back out later without keeping the queue open.
  const std::shared_ptr<OutChannel>& channel() const { return channel_; }

 private:
  std::shared_ptr<OutChannel> channel_;
};

struct LineHandle {
  std::uint64_t generation = 0;
  std::shared_ptr<OutQueue> out;
};

// A node's result frame as it is handed to the call waiting for it, with the hold on the body budget of the memory
// that reading it built (none when it was read without one): the call lets the hold go once it has taken the frame.
struct NodeAnswer {
  json::Value frame;
  std::shared_ptr<json::BuildRoom> hold;
};

struct PendingCall {
  std::string node;
  async::OneshotSender<NodeAnswer> answer;  // the node's whole "result" frame
  std::uint64_t generation = 0;             // the line the frame went out on
};

struct FlapRecord {
  std::int64_t last_ms = 0;
  std::int64_t warned_ms = 0;  // 0: never
  std::uint32_t count = 0;     // saturating
};

struct HubState {
  domain::fleet::Nodes nodes;
  std::map<std::string, LineHandle, std::less<>> lines;
  std::unordered_map<std::uint64_t, PendingCall> pending;
  std::map<std::string, std::int64_t, std::less<>> down_since;
  domain::fleet::Claims claims;
  domain::fleet::TurnQueues turn_queues;
  app::fleet::ReplayCache request_cache;
  std::map<std::string, FlapRecord, std::less<>> flaps;
  // The reconcile loop's back-off per (node, attribute); not persisted.
  std::map<std::pair<std::string, std::string>, domain::fleet::ReconcileRetry> reconcile_retry;
  std::uint64_t line_seq = 0;
  domain::fleet::FleetState fleet;

  // A record in nodes, or a key of held, labels, desired or fabric.
  bool is_known_node(std::string_view node) const;
  // Whether the name has a record in nodes or a line-down time (a node seen since start).
  bool seen_node(std::string_view node) const { return nodes.contains(node) || down_since.contains(node); }
  // Drops every back-off record of the node.
  void clear_retries(std::string_view node);
};

// The waits of the fleet, shortened by tests.
struct FleetTiming {
  std::chrono::milliseconds second{1000};           // the unit of wait_s and timeout_s
  std::chrono::milliseconds call_pass{500};         // between two passes of a waiting call
  std::chrono::milliseconds claim_pass{300};        // between two passes of a waiting claim
  std::chrono::milliseconds membership_quiet{300};  // a burst of membership events gives one update after this
  std::chrono::milliseconds drain_pass{200};        // between two looks at a draining node's running calls
  std::chrono::milliseconds hello{10'000};          // a line that has not sent its Hello by then is closed
  std::chrono::milliseconds write{30'000};          // a line that has not written a frame by then is closed
};

class FleetHub {
 public:
  static constexpr std::size_t kEventCapacity = 256;

  // Over a loaded state; no store: nothing is ever saved.
  FleetHub(std::shared_ptr<FleetStateStore> store, domain::fleet::FleetState loaded, FleetTiming timing = {});
  // Loads the state once from the store; fails only when the store cannot read a file that is there.
  static Result<std::shared_ptr<FleetHub>> open(std::shared_ptr<FleetStateStore> store, FleetTiming timing = {});

  // Exclusive access to the state until the guard goes.
  class Locked {
   public:
    explicit Locked(FleetHub& hub) : lock_(hub.mu_), state_(&hub.state_) {}
    HubState& operator*() const { return *state_; }
    HubState* operator->() const { return state_; }
    void unlock() { lock_.unlock(); }

   private:
    std::unique_lock<std::mutex> lock_;
    HubState* state_;
  };
  Locked lock_state() { return Locked(*this); }

  // Sets "type" on the object (replacing any) and broadcasts its compact text. Never waits or fails.
  void publish(std::string_view type, json::Value object);
  // A receiver of every event published from now on.
  async::BroadcastReceiver<std::string> subscribe();
  // The same behind the event-bus receiver interface of the stream helpers.
  std::unique_ptr<app::BusReceiver<std::string>> subscribe_bus();

  // One change of the persisted state, from the check it rests on to its effect on the live tables. Every writer
  // of that state makes its change this way (the administration, hub-held taints, a line's registration), so that
  // what a change checks still holds when it takes effect:
  // - it takes the save turn first: changes are saved one at a time and in order, and a failed save's undo comes
  //   before anyone else's change;
  // - `change` runs under the lock: it checks, changes, and says whether there is anything to save;
  // - the persisted state as it is then (copied under the lock) is written on the blocking pool, to its end, while
  //   the loop and the lock are free; a failed write is logged and `undo` runs under the lock, as it does for a
  //   write that never ran (its caller cancelled before the job's turn came); nothing is written without a store;
  // - once it is saved, `settle` runs under the lock, for the live tables, also for a caller cancelled during the
  //   write, whose cancellation is raised only then.
  // - a change with an act line (`act`, built under the lock right after `change`) is kept only with it: the line
  //   is noted with the store, the state written, the line written to `acts` and the note cleared, all in the one
  //   job; a line that cannot be written puts the state on disk back and the change is undone as for a failed
  //   write; a crash between the state and the line leaves the note, and the next start writes the line
  //   (mend_noted_act). Once kept, the line is published as the fleet event of its verb after `settle`.
  struct StateChange {
    std::function<bool(HubState&)> change;  // false: nothing to save (refused, or nothing changed)
    std::function<void(HubState&)> undo;    // none: a change whose write failed stays, for the next save
    std::function<void(HubState&)> settle;  // none: nothing more
    std::function<json::Value()> act;       // none: a change without an act line (a line's registration)
    std::shared_ptr<ActLog> acts;           // where the act line goes; none: it is published only
  };
  enum class Saved { unchanged, saved, not_saved };
  // How a change went, with its save turn: held until this goes, so that what the writer does next (its act line)
  // keeps the order of the saves.
  struct Changed {
    Saved saved = Saved::unchanged;
    async::AsyncMutex::Guard turn;
  };
  boost::asio::awaitable<Changed> change_state(StateChange change);

  enum class TaintRefusal { unknown_node, not_saved };
  // Sets or clears a hub-held taint (moved to the end when set again), saves, and wakes the reconcile loop when
  // clearing; the node's held list after the change. A node the hub does not know changes nothing; a failed save
  // puts the held list back as it was (the node keeps no hold that is not on disk, nor loses one that is).
  // `act` and `acts` as for change_state.
  boost::asio::awaitable<std::expected<std::vector<std::string>, TaintRefusal>> set_taint(
      std::string node, std::string taint, bool on, std::function<json::Value()> act = {},
      std::shared_ptr<ActLog> acts = nullptr);

  // At start, before anything changes the state: writes the act line of the change a crash left between its
  // save and its line (to the logs that lack it) and clears the note; a line that cannot be written keeps the
  // note for the next start. Blocking.
  void mend_noted_act(ActLog& acts);

  // One stored wake-up for the reconcile loop: further signals before it is taken are absorbed.
  void signal_reconcile();
  bool take_reconcile_signal();
  // Waits for the stored wake-up and takes it; false once the hub is going away.
  boost::asio::awaitable<bool> wait_reconcile_signal();

  // Takes a node off the hub when its current line (this generation) ends: the line entry goes, its pending
  // calls are released (their callers see the line dropped), beat and in-flight count drop to 0, the down time
  // is set and "down" is published. False, changing nothing, when the line is no longer the current one. The
  // caller holds the lock. Also used to drop a line on purpose (re-enrolment, decommission).
  bool detach(HubState& state, std::string_view node, std::uint64_t generation, std::int64_t now_ms);
  // The same for whatever line of the node is current; false when it has none.
  bool drop_line(HubState& state, std::string_view node, std::int64_t now_ms);

  const FleetTiming& timing() const { return timing_; }

 private:
  // Writes the persisted state (change_state); false when the write failed, or never ran, and `undo` has run. A
  // cancellation of the caller is kept in `cut` (the write has ended by then), for change_state to raise again.
  // `begun` is set once it runs: from then on it, not its caller, takes the change back.
  boost::asio::awaitable<bool> save_state(const StateChange& change, std::optional<std::string> line,
                                         std::optional<domain::fleet::FleetState> before, std::exception_ptr& cut,
                                         bool& begun);

  async::BroadcastSender<std::string> events_{kEventCapacity};
  std::mutex mu_;
  HubState state_;
  std::shared_ptr<FleetStateStore> store_;
  async::AsyncMutex save_turn_;
  std::shared_ptr<async::Channel<char>> reconcile_wake_ = std::make_shared<async::Channel<char>>(1);
  FleetTiming timing_;
};

}  // namespace tavrel::adapters::fleet
