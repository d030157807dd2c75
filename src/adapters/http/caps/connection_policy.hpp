#pragma once
// What a connection counts as among a server's capped connections (ConnectionSeats), decided in one place for
// HTTP/1.1 and HTTP/2 alike: the seat it takes as the caller it arrived as (Callers, peers/caller), when it is recast
// as another caller (a connection seated as a caller at this machine that carries a request a proxy relayed for
// someone else), and which connection gives its seat up for it and is closed. The servers keep the transport: each
// hands in how one of its connections is closed (Holder) and says when a connection waits for a request and when one
// has come in. Locked itself, never across a wait; a close is asked for outside the lock.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "adapters/http/caps/connection_seats.hpp"
#include "adapters/http/message.hpp"
#include "adapters/http/peers/caller.hpp"

namespace tavrel::adapters::http {

inline constexpr std::size_t kDescriptorReserve = 256;

// The connection cap for an open-file limit: the limit less a tenth of it, and at least kDescriptorReserve, kept
// for the stores, the engine's pipes, terminals and files. At least one connection.
std::size_t connection_limit_for(std::size_t open_files);

// The cap for connections: `max_connections` when set (not 0), else from the process's open-file limit as it is
// now (connection_limit_for), less the room for connections that are closing (`shed_room`).
std::size_t connection_cap(std::size_t max_connections, std::size_t shed_room);

class ConnectionPolicy {
 public:
  struct Options {
    // The seats; `owner_room` is kept only when the owner is known (`owner_uid`).
    ConnectionSeats::Limits limits;
    // The hub's own user, when a loopback connection of that user is the owner; none: no connection is.
    std::optional<std::uint32_t> owner_uid;
  };
  // Tests: hooks into the policy's work, never set by the hub itself.
  struct Hooks {
    // Given the close of a connection that gives its place up, instead of running it at once; it may run it later,
    // from any thread. The close still happens on the connection's executor.
    std::function<void(std::function<void()> close)> hold_shed_close;
  };
  // A connection that holds a seat, as the policy closes it when it gives its seat up.
  class Holder {
   public:
    virtual ~Holder() = default;
    // Closes the connection on its own executor; called from any thread. One waiting for a request closes at once,
    // one whose request came in as it was picked finishes that request first.
    virtual void close_shed() = 0;
  };
  // A connection's seat, as its connection keeps it (on its own executor, once set at accept).
  struct Seat {
    std::uint64_t id = 0;       // 0: none, the connection is not counted
    std::string local_caller;   // seated as a caller at this machine: its key, until a relayed request recasts it
  };

  ConnectionPolicy(Options options, Hooks hooks = {});

  // A seat for a connection just accepted, taken at once (its id 0: none, close the connection; logged at most
  // once a second, naming `peer`). When an idle connection gives its seat up for it, that one is closed. On the
  // accept strand.
  Seat admit(const Arrival& arrival, const std::string& peer);
  // The connection that holds `seat` from now on (also once the connection moved to another): the one closed when
  // the seat is given up. One whose seat was given up before it held it is closed at once.
  void hold(const Seat& seat, std::shared_ptr<Holder> holder);
  // The connection waits for its next request: it may be shed from now on. False when it gave its seat up (it is
  // to close now).
  bool idle(const Seat& seat);
  // A request has come in on the connection. False when it gave its seat up (it is to close once that request has
  // been answered).
  bool busy(const Seat& seat);
  // A request's head has come in on the connection. One a proxy relayed for someone else (relayed_by_proxy), on a
  // connection seated as a caller at this machine (the owner among them), recasts the connection, once: from then
  // on it counts as one of the callers that proxy relays, with neither the owner's room nor the room kept for
  // callers at this machine, and room is made for it there as for a new connection. False when there is none: the
  // request is refused and the connection closes.
  bool request(Seat& seat, const Headers& headers);
  // The connection has closed (or never began): its seat, or its place among the closing ones, is free again.
  void left(const Seat& seat);

 private:
  enum class Taking { arrival, recast };
  // Takes seat `id` for `caller` under the lock, as a new connection or a recast one, closes the connection that
  // gives its seat up for it, and says whether it has one.
  bool take_seat(std::uint64_t id, const ConnectionSeats::Caller& caller, Taking taking);
  void close(std::shared_ptr<Holder> shed) const;

  Options options_;
  Hooks hooks_;
  std::mutex mutex_;
  ConnectionSeats seats_;                                              // under mutex_
  std::unordered_map<std::uint64_t, std::shared_ptr<Holder>> holders_;  // by seat; under mutex_
  std::atomic<std::uint64_t> last_seat_{0};
  std::chrono::steady_clock::time_point refusal_logged_{};  // on the accept strand only
};

}  // namespace tavrel::adapters::http
