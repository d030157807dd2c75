#include "adapters/events/broadcast_bus.hpp"

#include <algorithm>
#include <utility>
#include <variant>

namespace tavrel::adapters {

namespace {

std::string boot_id_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return std::to_string(ms < 0 ? 0 : ms);
}

// A bus receiver over one broadcast receiver.
template <class Item>
class Receiver final : public app::BusReceiver<Item> {
 public:
  using Next = typename app::BusReceiver<Item>::Next;
  explicit Receiver(async::BroadcastReceiver<Item> rx) : rx_(std::move(rx)) {}

  boost::asio::awaitable<Next> next() override { co_return convert(co_await rx_.recv()); }
  std::optional<Next> try_next() override {
    auto it = rx_.try_recv();
    if (!it) return std::nullopt;
    return convert(std::move(*it));
  }

 private:
  static Next convert(async::BroadcastItem<Item> it) {
    if (it.is_lagged()) return typename app::BusReceiver<Item>::Lagged{it.missed};
    if (it.is_closed()) return typename app::BusReceiver<Item>::Closed{};
    return std::move(*it.value);
  }
  async::BroadcastReceiver<Item> rx_;
};

}  // namespace

BroadcastBus::BroadcastBus(std::size_t ring_capacity, std::chrono::nanoseconds keep, MonoClock mono,
                           std::optional<std::int64_t> boot_ms)
    : boot_id_(boot_ms ? std::to_string(*boot_ms < 0 ? 0 : *boot_ms) : boot_id_now()),
      keep_(keep),
      ring_capacity_(ring_capacity),
      mono_(mono ? std::move(mono) : MonoClock([] { return std::chrono::steady_clock::now(); })),
      live_(kChannelCapacity),
      live_without_deltas_(kChannelCapacity),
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
  // One immutable copy shared by the ring and every receiver.
  auto shared = std::make_shared<const domain::ChatEvent>(std::move(event));
  std::lock_guard lk(ring_mu_);
  const std::uint64_t s = ++last_seq_;
  const auto now = mono_();
  auto wire = std::make_shared<app::WireForm>();
  ring_.push_back(RingEntry{now, shared, s, wire});
  trim(now);
  follow(*shared, s, now);
  // Both sends inside the lock: every reader sees events in sequence order, and a replay snapshot
  // (same lock) splits them exactly between `missed` and its receiver.
  sequenced_.send(app::Sequenced{s, shared, std::move(wire)});
  if (!std::holds_alternative<domain::chat_event::MessageDelta>(*shared)) live_without_deltas_.send(shared);
  live_.send(std::move(shared));
}

void BroadcastBus::close_streams() {
  // Under the lock that numbers and sends: no send is half done, and no later one reaches the channel.
  std::lock_guard lk(ring_mu_);
  sequenced_.close();
}

std::size_t BroadcastBus::live_receivers() const {
  std::lock_guard lk(ring_mu_);  // close_streams lets go of the channel under it
  return sequenced_.receiver_count();
}

std::unique_ptr<app::BusReceiver<app::SharedEvent>> BroadcastBus::subscribe() {
  return std::make_unique<Receiver<app::SharedEvent>>(live_.subscribe());
}

std::unique_ptr<app::BusReceiver<app::SharedEvent>> BroadcastBus::subscribe_without_deltas() {
  return std::make_unique<Receiver<app::SharedEvent>>(live_without_deltas_.subscribe());
}

app::ReplayAnswer BroadcastBus::replay_since(std::optional<app::BusPosition> last) {
  std::lock_guard lk(ring_mu_);
  trim(mono_());
  app::ReplayAnswer r;
  r.boot_id = boot_id_;
  r.source = weak_from_this();
  r.live = std::make_unique<Receiver<app::Sequenced>>(sequenced_.subscribe());
  const std::uint64_t cur = last_seq_;
  r.current = cur;
  if (last && last->boot_id == boot_id_ && last->seq <= cur && cur - last->seq <= ring_.size()) {
    std::vector<app::Sequenced> missed;
    for (const auto& e : ring_)
      if (e.seq > last->seq) missed.push_back(app::Sequenced{e.seq, e.event, e.wire});
    r.missed = std::move(missed);
  }
  return r;
}

void BroadcastBus::follow(const domain::ChatEvent& event, std::uint64_t seq,
                          std::chrono::steady_clock::time_point now) {
  namespace ce = domain::chat_event;
  if (const auto* delta = std::get_if<ce::MessageDelta>(&event)) {
    auto it = followed_.find(delta->message_id);
    if (it == followed_.end() || it->second.ended != 0) return;
    Followed& f = it->second;
    f.text += delta->delta;
    f.touched = now;
    open_order_.splice(open_order_.end(), open_order_, f.in_order);
    recount(f, it->first);
    // The answer touched is now the youngest: the others go first, and itself last when its text alone is too much.
    if (followed_bytes_ > kFollowedBytes) trim_followed(now, false);
  } else if (const auto* started = std::get_if<ce::MessageStarted>(&event)) {
    if (started->message.delivery != domain::Delivery::streaming) return;
    if (auto again = followed_.find(started->message.id); again != followed_.end()) unfollow(again);
    trim_followed(now, true);
    const std::string& id = started->message.id;
    auto [it, inserted] =
        followed_.try_emplace(id, Followed{started->message.thread_id, seq, 0, started->message.text, now, {}, 0});
    it->second.in_order = open_order_.insert(open_order_.end(), id);
    recount(it->second, id);
    if (followed_bytes_ > kFollowedBytes) trim_followed(now, false);
  } else if (const auto* ended = std::get_if<ce::MessageEnded>(&event)) {
    auto it = followed_.find(ended->message_id);
    if (it == followed_.end() || it->second.ended != 0) return;
    Followed& f = it->second;
    f.ended = seq;
    std::string().swap(f.text);
    f.touched = now;
    open_order_.erase(f.in_order);
    f.in_order = ended_order_.insert(ended_order_.end(), it->first);
    recount(f, it->first);
    trim_followed(now, false);
  }
}

void BroadcastBus::recount(Followed& f, const std::string& id) {
  // The record, its key in the table and in its order, and the texts it holds.
  constexpr std::size_t kRecord = sizeof(FollowedMap::value_type) + sizeof(std::string) + 8 * sizeof(void*);
  followed_bytes_ -= f.bytes;
  f.bytes = kRecord + 2 * id.capacity() + f.thread_id.capacity() + f.text.capacity();
  followed_bytes_ += f.bytes;
}

void BroadcastBus::unfollow(FollowedMap::iterator it) {
  Followed& f = it->second;
  followed_bytes_ -= f.bytes;
  (f.ended != 0 ? ended_order_ : open_order_).erase(f.in_order);
  followed_.erase(it);
}

void BroadcastBus::trim_followed(std::chrono::steady_clock::time_point now, bool adding) {
  // Each order is oldest first: what is past its time leads it.
  const auto expired = [&](const std::list<std::string>& order, std::chrono::nanoseconds keep) {
    return !order.empty() && now - followed_.at(order.front()).touched > keep;
  };
  while (expired(ended_order_, keep_)) unfollow(followed_.find(ended_order_.front()));
  while (expired(open_order_, std::chrono::nanoseconds(kFollowIdle))) unfollow(followed_.find(open_order_.front()));
  const auto over = [&] {
    return (adding && followed_.size() >= kFollowedAnswers) || followed_bytes_ > kFollowedBytes;
  };
  while (!followed_.empty() && over()) {
    // The longest untouched of the two oldest.
    const bool open_first =
        ended_order_.empty() || (!open_order_.empty() && followed_.at(open_order_.front()).touched <
                                                             followed_.at(ended_order_.front()).touched);
    unfollow(followed_.find(open_first ? open_order_.front() : ended_order_.front()));
  }
}

std::optional<app::StreamMark> BroadcastBus::stream_mark(std::string_view thread_id) {
  std::lock_guard lk(ring_mu_);
  app::StreamMark mark;
  mark.boot_id = boot_id_;
  mark.seq = last_seq_;
  for (const auto& [id, f] : followed_) {
    if (f.thread_id != thread_id) continue;
    mark.answers.push_back(app::StreamMark::Answer{id, f.started, f.ended != 0, f.ended != 0 ? std::string() : f.text});
  }
  return mark;
}

std::size_t BroadcastBus::followed_answers() const {
  std::lock_guard lk(ring_mu_);
  return followed_.size();
}

std::size_t BroadcastBus::followed_bytes() const {
  std::lock_guard lk(ring_mu_);
  return followed_bytes_;
}

std::size_t BroadcastBus::ring_size() const {
  std::lock_guard lk(ring_mu_);
  return ring_.size();
}

}  // namespace tavrel::adapters
