#pragma once
// The connection caps of a server (ServerOptions::max_connections, connections_per_peer, loopback_room): who
// holds a seat, and whose seat a new connection takes when a cap is reached. A connection is quiet until its
// first request has come in; only a quiet one is ever shed, the oldest first, so that connections opened and
// left idle cannot keep out a caller that asks for something. A shed connection keeps its seat until it has
// really closed, and the new one takes that very seat then, so that the seats held never outnumber the cap,
// whatever the closing connections' loops are busy with. Not locked itself: the server uses it under its own lock.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

namespace tavrel::adapters::http {

class ConnectionSeats {
 public:
  struct Limits {
    std::size_t total = 1;
    std::size_t per_peer = 1;
    std::size_t loopback_room = 0;  // of `total`, kept for loopback peers
  };
  // Admitted: the new connection holds a seat now. Else, with `shed`: that connection gives its seat up for the
  // new one (it is being shed from now on), which takes it once that one has left: close it, wait, and ask again.
  // Else: no seat, close the new connection.
  struct Admission {
    bool admitted = false;
    std::optional<std::uint64_t> shed;
  };

  explicit ConnectionSeats(Limits limits) : limits_(limits) {}

  // A new connection `id` (ids grow with the order of arrival) of `peer`.
  Admission admit(std::uint64_t id, const std::string& peer, bool loopback);
  // The connection's first request has come in: it is no longer shed (nothing for one being shed already).
  void spoke(std::uint64_t id);
  // The connection has closed: its seat is free again, or, shed, goes to the connection it was shed for. A new
  // connection that gives up waiting for its seat leaves too.
  void left(std::uint64_t id);

  // Whether the connection holds a seat (being shed or not).
  bool holds(std::uint64_t id) const { return seats_.contains(id); }
  // Whether the connection holds a seat it is giving up.
  bool shedding(std::uint64_t id) const;
  std::size_t open() const { return seats_.size(); }
  std::size_t open_of(const std::string& peer) const;

 private:
  struct Seat {
    std::string peer;
    bool quiet = true;
    bool shedding = false;
  };
  struct Peer {
    std::size_t open = 0;
    std::set<std::uint64_t> quiet;
  };
  struct Heir {
    std::uint64_t id;
    std::string peer;
  };
  void take(std::uint64_t id, const std::string& peer);
  void remove(std::uint64_t id);

  Limits limits_;
  std::unordered_map<std::uint64_t, Seat> seats_;
  std::unordered_map<std::string, Peer> peers_;
  std::set<std::uint64_t> quiet_;  // every quiet seat, oldest first
  std::unordered_map<std::uint64_t, Heir> heirs_;  // by the seat being shed: who takes it
};

}  // namespace tavrel::adapters::http
