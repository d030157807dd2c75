#pragma once
// Peers whose HTTP/2 connections were closed for resetting streams too often. A peer that keeps reconnecting
// after such a close has each new HTTP/2 connection wait before it is served, longer with every strike, so that
// reconnecting does not renew its allowance at full speed. A peer's strikes are forgotten once it has gone
// `memory` without a new one. Shared by every connection loop: one short-held lock.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tavrel::adapters::http {

class PeerStrikes {
 public:
  using Clock = std::chrono::steady_clock;

  struct Policy {
    std::chrono::milliseconds first_delay{100};  // after one strike; doubled with each further one
    std::chrono::milliseconds max_delay{2000};
    std::chrono::milliseconds memory{60'000};
    std::size_t max_peers = 4096;  // peers remembered at once; past it the one struck longest ago is forgotten
  };

  PeerStrikes() = default;
  explicit PeerStrikes(Policy policy) : policy_(policy) {}

  // Notes a strike of the peer; returns its strikes now (1 for a peer with none remembered).
  std::size_t strike(const std::string& peer, Clock::time_point now);
  // How long a new HTTP/2 connection of the peer waits before it is served (zero for a peer without strikes).
  std::chrono::milliseconds delay(const std::string& peer, Clock::time_point now);

 private:
  struct Entry {
    std::size_t strikes = 0;
    Clock::time_point last{};
  };
  void make_room(Clock::time_point now);

  Policy policy_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> peers_;
};

}  // namespace tavrel::adapters::http
