#pragma once
// The connection caps of a server (ServerOptions::max_connections, connections_per_peer, loopback_room, owner_room,
// shed_room): who holds a seat, and which connection gives its seat up when a new one finds none. A connection is
// idle while it waits for a request (from its start until its first request, and between requests) and busy while
// a request is under way; one that never goes back to waiting (an event stream, a terminal or fleet socket, an
// upgraded or streamed answer) stays busy. Only an idle connection is ever shed: at a caller's own cap one of that
// caller's, else one of the caller that holds the most seats, the one idle longest first, and never one of the
// owner's for anyone else. A shed connection gives its seat to the new one at once and is counted as closing until
// it has really closed; while `closing_room` of them are closing, nothing more is shed, so that the descriptors the
// connections hold stay within the cap and the room kept for closing ones. Not locked itself: the server uses it
// under its own lock.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

namespace tavrel::adapters::http {

class ConnectionSeats {
 public:
  struct Limits {
    std::size_t total = 1;          // connections served at once
    std::size_t per_caller = 1;     // of them, one caller's
    std::size_t loopback_room = 0;  // of `total`, kept for loopback callers
    std::size_t owner_room = 0;     // of `total`, kept for the owner
    std::size_t closing_room = 0;   // shed connections not closed yet, besides `total`
  };
  // Who a connection is: callers are told apart by `key` (the peer address, and on loopback the user owning the
  // peer's socket).
  struct Caller {
    std::string key;
    bool loopback = false;
    bool owner = false;
  };
  // Admitted: the new connection holds a seat now; with `shed`, that connection gives its seat up for it (it is
  // closing from now on: close it). Not admitted: no seat, close the new connection.
  struct Admission {
    bool admitted = false;
    std::optional<std::uint64_t> shed;
  };

  explicit ConnectionSeats(Limits limits) : limits_(limits) {}

  // A new connection `id` (ids grow with the order of arrival), idle from now on.
  Admission admit(std::uint64_t id, const Caller& caller);
  // The connection turns out to be another caller than the one it was seated as (one seated as a caller at this
  // machine carries a request a proxy relayed for someone else): it counts as `caller`'s from now on, in the state
  // it is in. Room is made for it as for a new connection of `caller` (`shed`: the one that gives its seat up for
  // it); not admitted when there is none: it still counts as `caller`'s, and is to close now. Nothing changes for
  // one that is closing or holds no seat.
  Admission recast(std::uint64_t id, const Caller& caller);
  // The connection waits for its next request: it may be shed from now on, after those idle longer. False when it
  // is closing (it is to close now). True for one that holds no seat.
  bool idle(std::uint64_t id);
  // A request has come in on the connection: it is not shed while that lasts. False when it is closing already
  // (it is to close once that request is answered). True for one that holds no seat.
  bool busy(std::uint64_t id);
  // The connection has closed: its seat, or its place among the closing ones, is free again.
  void left(std::uint64_t id);

  // Whether the connection holds a seat or is closing.
  bool holds(std::uint64_t id) const { return seats_.contains(id); }
  // Whether the connection is closing (it gave its seat up).
  bool closing(std::uint64_t id) const;
  // Seats held (closing connections not counted), and connections closing.
  std::size_t open() const { return live_; }
  std::size_t closing() const { return closing_; }
  // A caller's seats (its closing connections not counted).
  std::size_t open_of(const std::string& key) const;

 private:
  enum class State { idle, busy, closing };
  struct Seat {
    std::string key;
    bool owner = false;
    State state = State::idle;
    std::uint64_t idle_since = 0;  // the order in which connections became idle
  };
  // The order callers are shed in: the most seats first, then the one whose idle connection waited longest.
  struct Rank {
    std::size_t open;
    std::uint64_t oldest;
    const std::string* key;
    bool operator<(const Rank& o) const {
      if (open != o.open) return open > o.open;
      if (oldest != o.oldest) return oldest < o.oldest;
      return *key < *o.key;
    }
  };
  struct CallerSeats {
    bool owner = false;
    std::size_t open = 0;     // seats held
    std::size_t closing = 0;  // connections closing
    std::map<std::uint64_t, std::uint64_t> idle;  // idle connections by when they became idle: id
    std::optional<Rank> ranked;                   // its place in its ranking, while it has an idle connection
    const std::string* name = nullptr;            // its key, as the table of callers holds it
  };

  // The bound of seats of callers of this kind: the owner's all of them; anyone else's all but the owner's room,
  // a caller that is not loopback also all but the loopback room (a room as large as the total keeps nothing).
  std::size_t bound_for(const Caller& caller) const;
  // The seats counted against that bound: every seat for the owner, the others' for anyone else.
  std::size_t held_against(const Caller& caller) const { return caller.owner ? live_ : live_ - owner_live_; }
  std::optional<std::uint64_t> victim_for(const Caller& caller, CallerSeats& own);
  // The caller's entry, made when it has none.
  CallerSeats& caller_seats(const Caller& caller);
  // Room for one more connection of `caller`: admitted at once when it is within its bounds, else when an idle
  // connection in its way gives its seat up (`shed`, closing from now on).
  Admission make_room(const Caller& caller, CallerSeats& own);
  // Counts the seat `id` among its caller's (`own`) and in the totals, and among the idle ones when it is idle.
  void count_in(Seat& seat, std::uint64_t id, CallerSeats& own);
  // The connection idle longest of the first caller of a ranking.
  std::optional<std::uint64_t> first_of(const std::set<Rank>& ranking) const;
  void shed(std::uint64_t id);
  void rank(CallerSeats& caller);
  void forget_if_gone(const std::string& key);

  Limits limits_;
  std::unordered_map<std::uint64_t, Seat> seats_;
  std::unordered_map<std::string, CallerSeats> callers_;
  std::set<Rank> others_;  // callers other than the owner that have an idle connection
  std::set<Rank> owners_;  // the owner's callers (addresses) that have one
  std::size_t live_ = 0;
  std::size_t owner_live_ = 0;
  std::size_t closing_ = 0;
  std::uint64_t clock_ = 0;
};

}  // namespace tavrel::adapters::http
