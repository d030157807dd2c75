#pragma once
// What the fleet's call and claim services need of the hub: its shared tables under the fleet lock, its event
// channel and waits (FleetStatePort), the delivery of one call to one node (NodeCaller) and the fleet audit log
// (AuditSink); what the administration and the node board need: the persisted state and the live tables' upkeep
// under the same lock, the hub-held taints and the reconcile wake-up (AdminStatePort). The production forms live
// in adapters/fleet/hub_ports.hpp over the fleet hub; tests give fakes.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/fleet/access.hpp"
#include "app/fleet/replay_cache.hpp"
#include "domain/fleet/board.hpp"
#include "domain/fleet/desired.hpp"
#include "domain/fleet/select.hpp"
#include "domain/fleet/state.hpp"
#include "support/core/clock.hpp"
#include "support/core/json/json.hpp"

namespace tavrel::app::fleet {

// The fleet's shared tables; the fleet lock is held for as long as this object lives (never across a wait).
class FleetTables {
 public:
  virtual ~FleetTables() = default;
  virtual domain::fleet::Nodes& nodes() = 0;
  virtual domain::fleet::Claims& claims() = 0;
  virtual domain::fleet::TurnQueues& turn_queues() = 0;
  virtual const std::map<std::string, domain::fleet_access::Grant>& grants() const = 0;
  // Whether the name has a node record or a line-down time (a node seen since start).
  virtual bool seen_node(std::string_view node) const = 0;

  // The request records of calls with a request id, by key.
  virtual std::optional<CallRecord> find_record(const std::string& key) const = 0;
  virtual void put_record(const std::string& key, CallRecord record) = 0;
  virtual void drop_record(const std::string& key) = 0;
  // Drops the done records older than `keep_ms` at `now_ms`.
  virtual void drop_done_records(std::int64_t now_ms, std::int64_t keep_ms) = 0;
};

// The waits of the services, shortened by tests.
struct FleetWaits {
  std::chrono::milliseconds second{1000};    // the unit of wait_s and timeout_s
  std::chrono::milliseconds call_pass{500};  // between two passes of a waiting call
  std::chrono::milliseconds claim_pass{300};  // between two passes of a waiting claim
  std::chrono::milliseconds drain_pass{200};  // between two looks at a draining node's running calls
};

class FleetStatePort {
 public:
  virtual ~FleetStatePort() = default;
  // Exclusive access to the tables until the returned object goes.
  virtual std::unique_ptr<FleetTables> lock() = 0;
  // Sets "type" on the object and broadcasts it on the fleet event channel. Never waits or fails.
  virtual void publish(std::string_view type, json::Value object) = 0;
  virtual FleetWaits waits() const = 0;
};

// How one delivery ended: the node's answer (its result frame with "node" and "rtt_ms"), no line to send on, the
// line lost while waiting, or no answer in time; with the outcome's audit word and its fan-out text.
struct NodeOutcome {
  enum class Kind { answer, noline, dropped, late };
  Kind kind = Kind::noline;
  json::Value answer;
  std::string_view word;  // "answer", "noline", "dropped", "late"
  std::string_view text;  // the text of a fan-out element; empty for an answer
};

class NodeCaller {
 public:
  virtual ~NodeCaller() = default;
  virtual boost::asio::awaitable<NodeOutcome> call_node(std::string node, domain::fleet_access::Verb verb,
                                                        json::Value args, std::chrono::milliseconds limit) = 0;
};

// The fleet audit log; a line that cannot be written is lost, never an error of the caller. Lines are written off
// the loop.
class AuditSink {
 public:
  virtual ~AuditSink() = default;
  // Returns once the line has been handed to the file system (the write runs to its end even when the caller is
  // cancelled meanwhile).
  virtual boost::asio::awaitable<void> append(json::Value line) = 0;
  // Hands the line over without waiting for it (where nothing can wait: a call dropped unfinished).
  virtual void append_later(json::Value line) = 0;
};

// The tables the administration and the node board work on; the fleet lock is held for as long as this object
// lives (never across a wait).
class AdminTables {
 public:
  virtual ~AdminTables() = default;
  // The persisted state: fabric, grants, labels, held taints, desired state, removed names. Changed only within one
  // change of it (AdminStatePort::change).
  virtual domain::fleet::FleetState& fleet() = 0;
  virtual domain::fleet::Nodes& nodes() = 0;
  virtual domain::fleet::Claims& claims() = 0;
  virtual domain::fleet::DownTimes& down_since() = 0;
  // A node record, or a key of held, labels, desired or fabric.
  virtual bool is_known_node(std::string_view node) const = 0;
  virtual bool has_line(std::string_view node) const = 0;
  // Ends the node's current line as a line end does (its waiting calls learn at once, "down" is published);
  // false when it has none.
  virtual bool drop_line(std::string_view node, std::int64_t now_ms) = 0;
  // Drops the calls still waiting for the node's answer.
  virtual void drop_waiting_calls(std::string_view node) = 0;
  // Drops every reconcile back-off record of the node.
  virtual void clear_retries(std::string_view node) = 0;
  // The node's reconcile back-off records, by attribute, taken off the tables; put_back_retries makes them the
  // node's records again (and drops those written since).
  virtual std::map<std::string, domain::fleet::ReconcileRetry> take_retries(std::string_view node) = 0;
  virtual void put_back_retries(std::string_view node, std::map<std::string, domain::fleet::ReconcileRetry> kept) = 0;
};

enum class HoldRefusal { unknown_node, not_saved };

// One change of the persisted state (AdminStatePort::change): its check and change, its undo, its effect on the live
// tables, each run under the lock.
struct AdminChange {
  std::function<bool(AdminTables&)> change;  // false: nothing to save (refused, or nothing changed)
  std::function<void(AdminTables&)> undo;    // after a failed save
  std::function<void(AdminTables&)> settle;  // once saved; none: nothing more
  // The change's act line, built under the lock right after `change`: the change is kept only with it (see
  // AdminStatePort::change). None: a change without a line.
  std::function<json::Value()> act;
};
enum class ChangeOutcome { unchanged, saved, not_saved };
// How a change went, with its save turn, held until this goes: an act line written meanwhile keeps the order of
// the saves.
struct AdminChanged {
  ChangeOutcome outcome = ChangeOutcome::unchanged;
  std::shared_ptr<void> turn;
};

class AdminStatePort {
 public:
  virtual ~AdminStatePort() = default;
  // Exclusive access to the tables until the returned object goes.
  virtual std::unique_ptr<AdminTables> lock() = 0;
  // The one way the persisted state changes: within a save turn (one change at a time, saved in order), `change`
  // under the lock; when it changed something, the state is written off the loop and without the lock, to its end
  // (a failed write is logged and `undo` puts the change back under the lock, as it does when the write never ran);
  // once saved, `settle` under the lock. A change with an act line is kept only with it: the line is written to
  // the audit log in the same write, a line that cannot be written undoes the change as a failed write does (the
  // outcome is then not_saved), and a crash between the state and its line is mended at the next start; the line
  // of a kept change is published as the fleet event of its verb. A caller cancelled meanwhile gets its
  // cancellation once the write has ended and the change has been undone or settled (and its line published).
  virtual boost::asio::awaitable<AdminChanged> change(AdminChange change) = 0;
  // Sets "type" on the object and broadcasts it on the fleet event channel. Never waits or fails.
  virtual void publish(std::string_view type, json::Value object) = 0;
  // Sets or clears a hub-held taint and saves (a failed save changes nothing); the node's held list after it.
  // One change of the persisted state, as `change` makes it, with the act line `act` builds.
  virtual boost::asio::awaitable<std::expected<std::vector<std::string>, HoldRefusal>> set_hold(
      std::string node, std::string taint, bool on, std::function<json::Value()> act) = 0;
  // Wakes the reconcile loop once.
  virtual void signal_reconcile() = 0;
  virtual FleetWaits waits() const = 0;
};

struct FleetPorts {
  std::shared_ptr<FleetStatePort> state;
  std::shared_ptr<NodeCaller> nodes;
  std::shared_ptr<AuditSink> audit;
  std::shared_ptr<const Clock> clock;
};

struct AdminPorts {
  std::shared_ptr<AdminStatePort> state;
  std::shared_ptr<AuditSink> audit;
  std::shared_ptr<const Clock> clock;
};

// A waiting request's place in a node's turn queue. Joined and left under the caller's lock; dropping a joined
// place takes the lock itself and leaves (so a joined place is never dropped inside a locked section).
class TurnPlace {
 public:
  TurnPlace(std::shared_ptr<FleetStatePort> state, std::string node, std::string session)
      : state_(std::move(state)), node_(std::move(node)), session_(std::move(session)) {}
  ~TurnPlace();
  TurnPlace(const TurnPlace&) = delete;
  TurnPlace& operator=(const TurnPlace&) = delete;

  void join(FleetTables& tables, std::int64_t now_ms);
  void leave(FleetTables& tables);
  const std::string& node() const { return node_; }

 private:
  std::shared_ptr<FleetStatePort> state_;
  std::string node_;
  std::string session_;
  bool joined_ = false;
};

}  // namespace tavrel::app::fleet
