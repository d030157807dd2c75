#include "adapters/events/live_fanout.hpp"

#include <algorithm>
#include <mutex>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "adapters/events/stream.hpp"
#include "support/async/oneshot.hpp"
#include "support/async/task.hpp"
#include "support/core/log.hpp"

namespace tavrel::adapters::events {
namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "tavrel_server::adapters::events";
// Events handed over together at most: a stream writes them in one gather write (which takes 64 buffers at most).
constexpr std::size_t kMaxBatch = 48;
// Streams written between two turns of the loop: a request's step waits behind at most this many writes.
constexpr std::size_t kSliceStreams = 16;
}  // namespace

bool passes(const std::optional<std::string>& filter, const domain::ChatEvent& event) {
  return !filter || passes(filter, domain::thread_of(event));
}

bool passes(const std::optional<std::string>& filter, std::optional<std::string_view> thread) {
  return !filter || !thread || *thread == *filter;
}

std::shared_ptr<const std::string> wire_of(const app::Sequenced& item, const std::string& boot) {
  const auto frame = [&] { return http::encode_sse(chat_event_sse(*item.event, format_event_id(boot, item.seq))); };
  if (!item.wire) return std::make_shared<const std::string>(frame());
  std::call_once(item.wire->once, [&] { item.wire->bytes = frame(); });
  return std::shared_ptr<const std::string>(item.wire, &item.wire->bytes);
}

namespace {

// One stream served by a fan-out.
struct Sink {
  std::optional<std::string> filter;
  std::shared_ptr<http::EventStream> stream;
  std::uint64_t position = 0;  // the seq of the last event the stream has, or skipped
  async::OneshotSender<LiveEnd> done;
  bool in = true;  // still served
};

}  // namespace

// Everything but the registry is touched only on `executor`, which runs one handler at a time.
class LiveFanout {
 public:
  LiveFanout(asio::any_io_executor ex, std::weak_ptr<app::EventBus> source, std::string boot)
      : executor(std::move(ex)), bus(std::move(source)), boot_id(std::move(boot)) {}

  const asio::any_io_executor executor;
  const std::weak_ptr<app::EventBus> bus;
  const std::string boot_id;
  std::vector<std::shared_ptr<Sink>> sinks;
  std::size_t tickets = 0;  // held by producers: joined, or about to join in this step
  bool ended = false;       // no longer found by new producers; its receiver goes as soon as it wakes
  bool handing = false;     // a batch is being handed over: released streams stay in `sinks` until it is done
  async::Task task;
  // Kept from batch to batch, so that a batch allocates nothing once they have grown: the batch's events, their
  // framed bytes (null for an event no stream has taken yet), their threads, and one stream's share of them.
  std::vector<app::Sequenced> batch;
  std::vector<std::shared_ptr<const std::string>> wires;
  std::vector<std::optional<std::string_view>> threads;
  std::vector<std::shared_ptr<const std::string>> share;

  static asio::awaitable<void> run(std::shared_ptr<LiveFanout> self,
                                   std::unique_ptr<app::BusReceiver<app::Sequenced>> live, std::uint64_t last);

  // Hands the events in `batch` to every stream, each stream's share in one offer, and lets the loop run other
  // work after every kSliceStreams streams.
  asio::awaitable<void> hand_over_batch();
  // Hands `batch` to one stream; true when the stream went back to its producer.
  bool hand_over_to(Sink& sink);
  // The reset to every stream that had not got as far as `upto` (the fan-out lost the events up to it).
  void reset_below(std::uint64_t upto);
  // Takes the outcome of an offer to a stream: all taken, the stream is at `to` now; otherwise the stream goes back
  // to its producer, at `left_at` when some did not fit. True when it went back.
  bool settle(Sink& sink, http::EventStream::Offer outcome, std::uint64_t to, std::uint64_t left_at);
  void release(Sink& sink, LiveEnd why) {
    sink.in = false;
    sink.done.send(why);
  }
  void drop_released() {
    if (handing) return;
    std::erase_if(sinks, [](const std::shared_ptr<Sink>& s) { return !s->in; });
  }
  // No more producers: leaves the registry, and stops the receive unless `from_run` (it is ending anyway).
  void end(bool from_run);
};

namespace {

// The fan-outs running now, on every executor; found by (executor, bus).
struct Registry {
  std::mutex mu;
  std::vector<std::weak_ptr<LiveFanout>> running;
};

Registry& registry() {
  static Registry r;
  return r;
}

bool same_bus(const std::weak_ptr<app::EventBus>& a, const std::weak_ptr<app::EventBus>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

asio::awaitable<void> LiveFanout::run(std::shared_ptr<LiveFanout> self,
                                      std::unique_ptr<app::BusReceiver<app::Sequenced>> live, std::uint64_t last) {
  using Receiver = app::BusReceiver<app::Sequenced>;
  LiveEnd why = LiveEnd::stopped;
  try {
    while (!self->ended) {
      std::optional<Receiver::Next> next = co_await live->next();
      if (self->ended) break;
      // Every event already waiting goes along: a stream then takes them in one write. One that comes while the
      // batch is handed over waits for the next batch.
      bool closed = false;
      while (next) {
        if (auto* item = std::get_if<app::Sequenced>(&*next)) {
          last = item->seq;
          self->batch.push_back(std::move(*item));
          if (self->batch.size() >= kMaxBatch) break;
          next = live->try_next();
          continue;
        }
        // A lag or the end: the events before it go first.
        co_await self->hand_over_batch();
        if (auto* lag = std::get_if<Receiver::Lagged>(&*next)) {
          // The channel numbers the events one by one: the lost ones are those right after `last`.
          last += lag->missed;
          self->reset_below(last);
        } else {
          closed = true;
        }
        break;
      }
      co_await self->hand_over_batch();
      if (closed) {
        why = LiveEnd::bus_closed;
        break;
      }
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted)
      log::error(kTarget, "실시간 이벤트 분배가 예외로 끝났다", {{"error", e.what()}});
  } catch (const std::exception& e) {
    log::error(kTarget, "실시간 이벤트 분배가 예외로 끝났다", {{"error", e.what()}});
  }
  for (auto& sink : self->sinks) {
    if (sink->in) self->release(*sink, why);
  }
  self->sinks.clear();
  self->end(true);
  live.reset();
}

asio::awaitable<void> LiveFanout::hand_over_batch() {
  if (batch.empty()) co_return;
  wires.assign(batch.size(), nullptr);
  threads.clear();
  // Each event's thread, looked up once for all the streams.
  for (const auto& item : batch)
    threads.push_back(item.event ? domain::thread_of(*item.event) : std::optional<std::string_view>());
  struct Done {
    LiveFanout& fanout;
    ~Done() {
      fanout.handing = false;
      fanout.batch.clear();
      fanout.wires.clear();
      fanout.threads.clear();
      fanout.share.clear();
      fanout.drop_released();
    }
  } done{*this};
  handing = true;
  const auto executor = this->executor;
  // A stream that joins while the loop runs other work is served from where it joined: it is at the end.
  for (std::size_t i = 0; i < sinks.size(); ++i) {
    if (i > 0 && i % kSliceStreams == 0) co_await asio::post(executor, asio::use_awaitable);
    if (!sinks[i]->in) continue;
    hand_over_to(*sinks[i]);
  }
}

bool LiveFanout::hand_over_to(Sink& sink) {
  // The stream's share: the events after its position that pass its filter. Without a filter that is the batch
  // from some point on, whose framed bytes are offered as they stand; otherwise they are picked into `share`.
  std::size_t first = 0;
  while (first < batch.size() && batch[first].seq <= sink.position) ++first;
  if (first == batch.size()) return false;
  bool whole = true;
  for (std::size_t k = first; k < batch.size(); ++k) {
    if (!batch[k].event || !passes(sink.filter, threads[k])) {
      whole = false;
      continue;
    }
    if (!wires[k]) wires[k] = wire_of(batch[k], boot_id);
  }
  std::span<const std::shared_ptr<const std::string>> offered;
  if (whole) {
    offered = std::span(wires).subspan(first);
  } else {
    share.clear();
    for (std::size_t k = first; k < batch.size(); ++k) {
      if (batch[k].event && passes(sink.filter, threads[k])) share.push_back(wires[k]);
    }
    offered = share;
  }
  if (offered.empty()) {
    sink.position = batch.back().seq;
    // A client that has gone is let go at the next event, of whatever thread: its stream is not kept until an
    // event of its own comes.
    if (sink.stream->closed()) {
      release(sink, LiveEnd::client_gone);
      return true;
    }
    return false;
  }
  const auto [outcome, taken] = sink.stream->offer(offered);
  std::uint64_t left_at = sink.position;
  if (outcome == http::EventStream::Offer::full) {
    // Right before the first event it did not take.
    std::size_t k = first;
    for (std::size_t got = 0;; ++k) {
      if (!batch[k].event || !passes(sink.filter, threads[k])) continue;
      if (got++ == taken) break;
    }
    if (k > first) left_at = batch[k - 1].seq;
  }
  return settle(sink, outcome, batch.back().seq, left_at);
}

bool LiveFanout::settle(Sink& sink, http::EventStream::Offer outcome, std::uint64_t to, std::uint64_t left_at) {
  switch (outcome) {
    case http::EventStream::Offer::taken:
      sink.position = to;
      return false;
    case http::EventStream::Offer::full:
      // What did not fit stays the producer's to send. (After a lag of the fan-out, the stream's own receiver has
      // lost the same events: the producer sends the reset itself.)
      sink.position = left_at;
      release(sink, LiveEnd::queue_full);
      return true;
    case http::EventStream::Offer::closed:
      release(sink, LiveEnd::client_gone);
      return true;
  }
  return false;
}

void LiveFanout::reset_below(std::uint64_t upto) {
  std::shared_ptr<const std::string> reset;
  bool released = false;
  for (const auto& sink : sinks) {
    if (sink->position >= upto) continue;
    if (!reset) reset = std::make_shared<const std::string>(http::encode_sse(reset_event(std::nullopt)));
    if (settle(*sink, sink->stream->offer(reset), upto, sink->position)) released = true;
  }
  if (released) drop_released();
}

void LiveFanout::end(bool from_run) {
  if (ended) return;
  ended = true;
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mu);
    std::erase_if(reg.running, [this](const std::weak_ptr<LiveFanout>& w) {
      auto f = w.lock();
      return !f || f.get() == this;
    });
  }
  // The receive is woken and the receiver let go: an idle loop is never woken for a bus nobody there follows.
  if (!from_run) task.abort();
}

LiveTicket LiveTicket::take(const asio::any_io_executor& executor, const std::weak_ptr<app::EventBus>& source) {
  if (!async::runs_alone_here(executor)) return {};
  std::shared_ptr<LiveFanout> found;
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mu);
    for (const auto& weak : reg.running) {
      auto f = weak.lock();
      // `ended` is read only for a fan-out of this executor, which is the calling thread's.
      if (f && f->executor == executor && same_bus(f->bus, source) && !f->ended) {
        found = std::move(f);
        break;
      }
    }
  }
  if (!found) {
    app::ReplayAnswer live;
    {
      auto bus = source.lock();
      if (!bus) return {};
      live = bus->replay_since(std::nullopt);
    }
    if (!live.live) return {};
    found = std::make_shared<LiveFanout>(executor, source, live.boot_id);
    {
      auto& reg = registry();
      std::lock_guard lock(reg.mu);
      std::erase_if(reg.running, [](const std::weak_ptr<LiveFanout>& w) { return w.expired(); });
      reg.running.push_back(found);
    }
    found->task = async::Task::spawn(executor, LiveFanout::run(found, std::move(live.live), live.current),
                                     "live event fan-out");
  }
  ++found->tickets;
  LiveTicket ticket;
  ticket.fanout_ = std::move(found);
  return ticket;
}

LiveTicket::LiveTicket(LiveTicket&& other) noexcept : fanout_(std::move(other.fanout_)) {}

LiveTicket& LiveTicket::operator=(LiveTicket&& other) noexcept {
  if (this != &other) {
    leave();
    fanout_ = std::move(other.fanout_);
  }
  return *this;
}

LiveTicket::~LiveTicket() { leave(); }

void LiveTicket::leave() {
  auto f = std::move(fanout_);
  if (!f) return;
  if (--f->tickets == 0) f->end(false);
}

asio::awaitable<LiveEnd> LiveTicket::follow(std::optional<std::string> filter,
                                            std::shared_ptr<http::EventStream> stream, std::uint64_t& position) {
  std::shared_ptr<LiveFanout> fanout = fanout_;
  if (!fanout || fanout->ended) co_return LiveEnd::stopped;
  auto [done, ended] = async::oneshot<LiveEnd>();
  auto sink = std::make_shared<Sink>(Sink{std::move(filter), std::move(stream), position, std::move(done), true});
  fanout->sinks.push_back(sink);
  // However the wait ends (an abort throws out of it), the fan-out lets go of the stream.
  struct Leave {
    LiveFanout& fanout;
    Sink& sink;
    ~Leave() {
      if (!sink.in) return;
      sink.in = false;
      fanout.drop_released();
    }
  } leave{*fanout, *sink};
  std::optional<LiveEnd> why = co_await ended.recv();
  position = sink->position;
  co_return why.value_or(LiveEnd::stopped);
}

LiveFanoutCounts live_fanout_counts() {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  LiveFanoutCounts out;
  for (const auto& weak : reg.running) {
    if (auto f = weak.lock()) {
      ++out.fanouts;
      out.streams += f->sinks.size();
    }
  }
  return out;
}

}  // namespace tavrel::adapters::events
