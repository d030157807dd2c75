#include "adapters/http/caps/connection_seats.hpp"

namespace tavrel::adapters::http {

ConnectionSeats::Admission ConnectionSeats::admit(std::uint64_t id, const std::string& peer, bool loopback) {
  if (seats_.contains(id)) return {true, std::nullopt};  // given the seat of the one it waited for
  const std::size_t total = loopback || limits_.total <= limits_.loopback_room ? limits_.total
                                                                               : limits_.total - limits_.loopback_room;
  std::optional<std::uint64_t> shed;
  auto known = peers_.find(peer);
  if (known != peers_.end() && known->second.open >= limits_.per_peer) {
    // At its own cap a peer only ever displaces itself.
    if (known->second.quiet.empty()) return {};
    shed = *known->second.quiet.begin();
  } else if (seats_.size() >= total) {
    if (quiet_.empty()) return {};
    shed = *quiet_.begin();
  }
  if (shed) {
    // The seat stays taken until the connection has closed; it is never picked twice.
    auto& seat = seats_.at(*shed);
    seat.quiet = false;
    seat.shedding = true;
    quiet_.erase(*shed);
    peers_[seat.peer].quiet.erase(*shed);
    heirs_[*shed] = Heir{id, peer};
    return {false, shed};
  }
  take(id, peer);
  return {true, std::nullopt};
}

void ConnectionSeats::spoke(std::uint64_t id) {
  auto it = seats_.find(id);
  if (it == seats_.end() || !it->second.quiet) return;
  it->second.quiet = false;
  quiet_.erase(id);
  peers_[it->second.peer].quiet.erase(id);
}

void ConnectionSeats::left(std::uint64_t id) {
  remove(id);
  std::erase_if(heirs_, [id](const auto& entry) { return entry.second.id == id; });
  if (auto heir = heirs_.extract(id)) take(heir.mapped().id, heir.mapped().peer);
}

bool ConnectionSeats::shedding(std::uint64_t id) const {
  auto it = seats_.find(id);
  return it != seats_.end() && it->second.shedding;
}

std::size_t ConnectionSeats::open_of(const std::string& peer) const {
  auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second.open;
}

void ConnectionSeats::take(std::uint64_t id, const std::string& peer) {
  seats_[id] = Seat{peer, true};
  auto& p = peers_[peer];
  ++p.open;
  p.quiet.insert(id);
  quiet_.insert(id);
}

void ConnectionSeats::remove(std::uint64_t id) {
  auto it = seats_.find(id);
  if (it == seats_.end()) return;
  auto p = peers_.find(it->second.peer);
  if (p != peers_.end()) {
    p->second.quiet.erase(id);
    if (--p->second.open == 0) peers_.erase(p);
  }
  quiet_.erase(id);
  seats_.erase(it);
}

}  // namespace tavrel::adapters::http
