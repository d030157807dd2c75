#include "adapters/http/caps/peer_strikes.hpp"

#include <algorithm>

namespace tavrel::adapters::http {

std::size_t PeerStrikes::strike(const std::string& peer, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    make_room(now);
    it = peers_.emplace(peer, Entry{}).first;
  } else if (now - it->second.last >= policy_.memory) {
    it->second.strikes = 0;
  }
  ++it->second.strikes;
  it->second.last = now;
  return it->second.strikes;
}

std::chrono::milliseconds PeerStrikes::delay(const std::string& peer, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return std::chrono::milliseconds(0);
  if (now - it->second.last >= policy_.memory) {
    peers_.erase(it);
    return std::chrono::milliseconds(0);
  }
  auto d = policy_.first_delay;
  for (std::size_t k = 1; k < it->second.strikes && d < policy_.max_delay; ++k) d *= 2;
  return std::min(d, policy_.max_delay);
}

// Called under the lock, before a new peer is added: forgets peers whose strikes have run out and, when that is
// not enough, the one struck longest ago.
void PeerStrikes::make_room(Clock::time_point now) {
  if (peers_.size() < policy_.max_peers) return;
  std::erase_if(peers_, [&](const auto& entry) { return now - entry.second.last >= policy_.memory; });
  if (peers_.size() < policy_.max_peers || peers_.empty()) return;
  auto oldest = std::min_element(peers_.begin(), peers_.end(),
                                 [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
  peers_.erase(oldest);
}

}  // namespace tavrel::adapters::http
