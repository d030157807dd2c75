#include "adapters/broadcast_bus.hpp"

#include <utility>

namespace tavrel::adapters {

namespace {

std::string boot_id_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return std::to_string(ms < 0 ? 0 : ms);
}

}  // namespace

BroadcastBus::BroadcastBus(std::size_t ring_capacity, std::chrono::nanoseconds keep, MonoClock mono,
                           std::optional<std::int64_t> boot_ms)
    : boot_id_(boot_ms ? std::to_string(*boot_ms < 0 ? 0 : *boot_ms) : boot_id_now()),
      keep_(keep),
      ring_capacity_(ring_capacity),
      mono_(mono ? std::move(mono) : MonoClock([] { return std::chrono::steady_clock::now(); })),
      live_(kChannelCapacity),
      sequenced_(kChannelCapacity) {}

void BroadcastBus::trim(std::chrono::steady_clock::time_point now) {
  while (ring_.size() > ring_capacity_) ring_.pop_front();
  while (!ring_.empty()) {
    auto age = now - ring_.front().at;
    if (age < std::chrono::nanoseconds::zero()) age = std::chrono::nanoseconds::zero();
    if (age <= keep_) break;
    ring_.pop_front();
  }
}

void BroadcastBus::publish(domain::ChatEvent event) {
  std::lock_guard lk(ring_mu_);
  const std::uint64_t s = ++last_seq_;
  const auto now = mono_();
  ring_.push_back(RingEntry{now, event, s});
  trim(now);
  // Both sends inside the lock: every reader sees events in sequence order, and a replay snapshot
  // (same lock) splits them exactly between `missed` and its receiver.
  sequenced_.send(app::SequencedEvent{s, event});
  live_.send(std::move(event));
}

app::LiveReceiver BroadcastBus::subscribe(const boost::asio::any_io_executor& ex) { return live_.subscribe(ex); }

app::Replay BroadcastBus::replay_since(std::optional<app::ResumePoint> resume,
                                       const boost::asio::any_io_executor& ex) {
  std::lock_guard lk(ring_mu_);
  trim(mono_());
  app::Replay r;
  r.boot_id = boot_id_;
  r.receiver = sequenced_.subscribe(ex);
  const std::uint64_t cur = last_seq_;
  r.current_seq = cur;
  if (resume && resume->boot_id == boot_id_ && resume->last_seq <= cur &&
      cur - resume->last_seq <= ring_.size()) {
    std::vector<app::SequencedEvent> missed;
    for (const auto& e : ring_) {
      if (e.seq > resume->last_seq) missed.emplace_back(e.seq, e.event);
    }
    r.missed = std::move(missed);
  }
  return r;
}

std::size_t BroadcastBus::ring_size() const {
  std::lock_guard lk(ring_mu_);
  return ring_.size();
}

}  // namespace tavrel::adapters
