#pragma once
// The event bus of the hub: live fan-out of chat events plus a ring of recent numbered events, so that a
// client whose stream broke gets exactly what it missed, or learns that it must reload.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/ports/event_bus.hpp"
#include "support/async/broadcast.hpp"

namespace tavrel::adapters {

class BroadcastBus final : public app::EventBus, public std::enable_shared_from_this<BroadcastBus> {
 public:
  using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::size_t kRingCapacity = 2000;
  static constexpr std::chrono::seconds kKeep{300};
  static constexpr std::size_t kChannelCapacity = 1024;
  // Answers followed for stream marks at most, and the bytes their texts (and records) take at most; past either
  // the longest untouched goes first, and an answer whose text alone passes the bytes is no longer followed.
  static constexpr std::size_t kFollowedAnswers = 4096;
  static constexpr std::size_t kFollowedBytes = 32 * 1024 * 1024;
  // An answer no delta has touched for this long is no longer followed (its text is in the store).
  static constexpr std::chrono::hours kFollowIdle{6};

  // `mono` reads the monotonic clock (tests pass a manual one); `boot_ms` names the run (default: the
  // wall clock now).
  BroadcastBus(std::size_t ring_capacity, std::chrono::nanoseconds keep, MonoClock mono = {},
               std::optional<std::int64_t> boot_ms = std::nullopt);

  // EventBus
  void publish(domain::ChatEvent event) override;
  std::unique_ptr<app::BusReceiver<app::SharedEvent>> subscribe() override;
  std::unique_ptr<app::BusReceiver<app::SharedEvent>> subscribe_without_deltas() override;
  app::ReplayAnswer replay_since(std::optional<app::BusPosition> last) override;
  // Follows every answer from its message_started (delivery "streaming") on, its text built from its deltas under
  // the same lock that numbers them; an ended answer is followed, without its text, for as long as the ring keeps
  // events (kKeep).
  std::optional<app::StreamMark> stream_mark(std::string_view thread_id) override;

  // The stop's last word to the event streams: closes the numbered channel, so that every chat stream (and each
  // loop's live fan-out) gets the events published until now and then its end. Later events are still numbered
  // and kept in the ring, but reach no stream; a stream opened later ends after its replay.
  void close_streams();

  const std::string& boot_id() const { return boot_id_; }
  std::size_t ring_size() const;
  std::size_t followed_answers() const;
  // What the followed answers count against kFollowedBytes.
  std::size_t followed_bytes() const;
  // How many receivers of the numbered events are open (each chat stream's, and each loop's live fan-out).
  std::size_t live_receivers() const;

 private:
  struct RingEntry {
    std::chrono::steady_clock::time_point at;
    app::SharedEvent event;
    std::uint64_t seq = 0;
    std::shared_ptr<app::WireForm> wire;
  };
  // An answer followed for stream marks.
  struct Followed {
    std::string thread_id;
    std::uint64_t started = 0;
    std::uint64_t ended = 0;  // 0: not yet
    std::string text;         // cleared once ended
    std::chrono::steady_clock::time_point touched;
    std::list<std::string>::iterator in_order;  // its place in open_order_ or ended_order_
    std::size_t bytes = 0;                       // counted in followed_bytes_
  };
  using FollowedMap = std::unordered_map<std::string, Followed>;
  void trim(std::chrono::steady_clock::time_point now);  // ring_mu_ held
  // Keeps the followed answers up to date with one numbered event (ring_mu_ held).
  void follow(const domain::ChatEvent& event, std::uint64_t seq, std::chrono::steady_clock::time_point now);
  // Drops what is past its time, then the longest untouched while the bounds do not hold; with `adding`, room for
  // one more answer (ring_mu_ held). Looks only at the oldest of each order.
  void trim_followed(std::chrono::steady_clock::time_point now, bool adding);
  void recount(Followed& f, const std::string& id);  // ring_mu_ held
  void unfollow(FollowedMap::iterator it);           // ring_mu_ held

  std::string boot_id_;
  std::chrono::nanoseconds keep_;
  std::size_t ring_capacity_;
  MonoClock mono_;
  async::BroadcastSender<app::SharedEvent> live_;
  async::BroadcastSender<app::SharedEvent> live_without_deltas_;
  async::BroadcastSender<app::Sequenced> sequenced_;
  mutable std::mutex ring_mu_;
  std::deque<RingEntry> ring_;
  std::uint64_t last_seq_ = 0;
  FollowedMap followed_;                // by message id
  std::list<std::string> open_order_;   // ids of the open answers, least recently touched first
  std::list<std::string> ended_order_;  // ids of the ended answers, oldest end first
  std::size_t followed_bytes_ = 0;
};

}  // namespace tavrel::adapters
