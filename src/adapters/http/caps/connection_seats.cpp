#include "adapters/http/caps/connection_seats.hpp"

namespace tavrel::adapters::http {

ConnectionSeats::Admission ConnectionSeats::admit(std::uint64_t id, const Caller& caller) {
  CallerSeats& own = caller_seats(caller);
  const auto room = make_room(caller, own);
  if (!room.admitted) {
    forget_if_gone(caller.key);
    return room;
  }
  const std::uint64_t since = ++clock_;
  seats_[id] = Seat{caller.key, caller.owner, State::idle, since};
  count_in(seats_.at(id), id, own);
  return room;
}

ConnectionSeats::Admission ConnectionSeats::recast(std::uint64_t id, const Caller& caller) {
  auto it = seats_.find(id);
  if (it == seats_.end() || it->second.state == State::closing || it->second.key == caller.key) return {true, {}};
  Seat& seat = it->second;
  const std::string was = seat.key;
  CallerSeats& from = callers_.at(was);
  if (seat.state == State::idle) from.idle.erase(seat.idle_since);
  --from.open;
  --live_;
  if (seat.owner) --owner_live_;
  rank(from);
  // Out of the count now, it is found room for as a new connection of `caller` would be (never taking its own).
  CallerSeats& own = caller_seats(caller);
  const auto room = make_room(caller, own);
  // Counted as `caller`'s until it closes, also when there is no room for it (it closes then).
  seat.key = caller.key;
  seat.owner = caller.owner;
  count_in(seat, id, own);
  forget_if_gone(was);
  return room;
}

ConnectionSeats::CallerSeats& ConnectionSeats::caller_seats(const Caller& caller) {
  auto [entry, fresh] = callers_.try_emplace(caller.key);
  CallerSeats& own = entry->second;
  if (fresh) {
    own.owner = caller.owner;
    own.name = &entry->first;
  }
  return own;
}

ConnectionSeats::Admission ConnectionSeats::make_room(const Caller& caller, CallerSeats& own) {
  const bool room =
      own.open < limits_.per_caller && held_against(caller) < bound_for(caller) && live_ < limits_.total;
  if (room) return {true, std::nullopt};
  std::optional<std::uint64_t> shed_one;
  if (closing_ < limits_.closing_room) shed_one = victim_for(caller, own);
  if (!shed_one) return {};
  shed(*shed_one);
  return {true, shed_one};
}

void ConnectionSeats::count_in(Seat& seat, std::uint64_t id, CallerSeats& own) {
  ++own.open;
  ++live_;
  if (seat.owner) ++owner_live_;
  if (seat.state == State::idle) own.idle.emplace(seat.idle_since, id);
  rank(own);
}

bool ConnectionSeats::idle(std::uint64_t id) {
  auto it = seats_.find(id);
  if (it == seats_.end()) return true;
  Seat& seat = it->second;
  if (seat.state == State::closing) return false;
  if (seat.state == State::idle) return true;
  seat.state = State::idle;
  seat.idle_since = ++clock_;
  CallerSeats& caller = callers_.at(seat.key);
  caller.idle.emplace(seat.idle_since, id);
  rank(caller);
  return true;
}

bool ConnectionSeats::busy(std::uint64_t id) {
  auto it = seats_.find(id);
  if (it == seats_.end()) return true;
  Seat& seat = it->second;
  if (seat.state == State::closing) return false;
  if (seat.state == State::busy) return true;
  seat.state = State::busy;
  CallerSeats& caller = callers_.at(seat.key);
  caller.idle.erase(seat.idle_since);
  rank(caller);
  return true;
}

void ConnectionSeats::left(std::uint64_t id) {
  auto it = seats_.find(id);
  if (it == seats_.end()) return;
  const std::string key = it->second.key;
  CallerSeats& caller = callers_.at(key);
  const Seat& seat = it->second;
  if (seat.state == State::closing) {
    --caller.closing;
    --closing_;
  } else {
    if (seat.state == State::idle) caller.idle.erase(seat.idle_since);
    --caller.open;
    --live_;
    if (seat.owner) --owner_live_;
  }
  seats_.erase(it);
  rank(caller);
  forget_if_gone(key);
}

bool ConnectionSeats::closing(std::uint64_t id) const {
  auto it = seats_.find(id);
  return it != seats_.end() && it->second.state == State::closing;
}

std::size_t ConnectionSeats::open_of(const std::string& key) const {
  auto it = callers_.find(key);
  return it == callers_.end() ? 0 : it->second.open;
}

std::size_t ConnectionSeats::bound_for(const Caller& caller) const {
  std::size_t bound = limits_.total;
  if (caller.owner) return bound;
  if (limits_.owner_room < bound) bound -= limits_.owner_room;
  if (!caller.loopback && limits_.loopback_room < bound) bound -= limits_.loopback_room;
  return bound;
}

std::optional<std::uint64_t> ConnectionSeats::victim_for(const Caller& caller, CallerSeats& own) {
  // At its own cap a caller only ever displaces itself.
  if (own.open >= limits_.per_caller) {
    if (own.idle.empty()) return std::nullopt;
    return own.idle.begin()->second;
  }
  if (auto other = first_of(others_)) return other;
  // The owner's connections go only for the owner.
  if (caller.owner) return first_of(owners_);
  return std::nullopt;
}

std::optional<std::uint64_t> ConnectionSeats::first_of(const std::set<Rank>& ranking) const {
  if (ranking.empty()) return std::nullopt;
  const CallerSeats& caller = callers_.at(*ranking.begin()->key);
  return caller.idle.begin()->second;
}

void ConnectionSeats::shed(std::uint64_t id) {
  Seat& seat = seats_.at(id);
  CallerSeats& caller = callers_.at(seat.key);
  if (seat.state == State::idle) caller.idle.erase(seat.idle_since);
  seat.state = State::closing;
  --caller.open;
  ++caller.closing;
  --live_;
  if (seat.owner) --owner_live_;
  ++closing_;
  rank(caller);
}

void ConnectionSeats::rank(CallerSeats& caller) {
  auto& ranking = caller.owner ? owners_ : others_;
  if (caller.ranked) {
    ranking.erase(*caller.ranked);
    caller.ranked.reset();
  }
  if (caller.idle.empty()) return;
  caller.ranked = Rank{caller.open, caller.idle.begin()->first, caller.name};
  ranking.insert(*caller.ranked);
}

void ConnectionSeats::forget_if_gone(const std::string& key) {
  auto it = callers_.find(key);
  if (it != callers_.end() && it->second.open == 0 && it->second.closing == 0) callers_.erase(it);
}

}  // namespace tavrel::adapters::http
