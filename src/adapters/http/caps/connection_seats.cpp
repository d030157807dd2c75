#include "adapters/http/caps/connection_seats.hpp"

namespace tavrel::adapters::http {

ConnectionSeats::Admission ConnectionSeats::admit(std::uint64_t id, const std::string& peer, bool loopback) {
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
  if (shed) remove(*shed);
  seats_[id] = Seat{peer, true};
  auto& p = peers_[peer];
  ++p.open;
  p.quiet.insert(id);
  quiet_.insert(id);
  return {true, shed};
}

void ConnectionSeats::spoke(std::uint64_t id) {
  auto it = seats_.find(id);
  if (it == seats_.end() || !it->second.quiet) return;
  it->second.quiet = false;
  quiet_.erase(id);
  peers_[it->second.peer].quiet.erase(id);
}

void ConnectionSeats::left(std::uint64_t id) { remove(id); }

std::size_t ConnectionSeats::open_of(const std::string& peer) const {
  auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second.open;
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
