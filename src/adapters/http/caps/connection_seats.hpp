#pragma once
// The connection caps of a server (ServerOptions::max_connections, connections_per_peer, loopback_room): who
// holds a seat, and whose seat a new connection takes when a cap is reached. A connection is quiet until its
// first request has come in; only a quiet one is ever shed, the oldest first, so that connections opened and
// left idle cannot keep out a caller that asks for something. Not locked itself: the server uses it under its
// own lock.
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
  struct Admission {
    bool admitted = false;
    std::optional<std::uint64_t> shed;  // the connection that gives its seat up for this one: close it
  };

  explicit ConnectionSeats(Limits limits) : limits_(limits) {}

  // A new connection `id` (ids grow with the order of arrival) of `peer`.
  Admission admit(std::uint64_t id, const std::string& peer, bool loopback);
  // The connection's first request has come in: it is no longer shed.
  void spoke(std::uint64_t id);
  // The connection has closed; nothing for one that was shed (its seat went with the shedding).
  void left(std::uint64_t id);

  std::size_t open() const { return seats_.size(); }
  std::size_t open_of(const std::string& peer) const;

 private:
  struct Seat {
    std::string peer;
    bool quiet = true;
  };
  struct Peer {
    std::size_t open = 0;
    std::set<std::uint64_t> quiet;
  };
  void remove(std::uint64_t id);

  Limits limits_;
  std::unordered_map<std::uint64_t, Seat> seats_;
  std::unordered_map<std::string, Peer> peers_;
  std::set<std::uint64_t> quiet_;  // every quiet seat, oldest first
};

}  // namespace tavrel::adapters::http
