#include "adapters/events/stream.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "adapters/events/live_fanout.hpp"
#include "domain/chat/event_json.hpp"
#include "support/async/task.hpp"
#include "support/core/log.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::events {
namespace {

constexpr std::string_view kTarget = "tavrel_server::adapters::events";

bool single_line(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

// How often the stop looks whether the streams have ended.
constexpr std::chrono::milliseconds kEndLook{10};

bool ended(const std::weak_ptr<http::EventStream>& weak) {
  const auto stream = weak.lock();
  return !stream || stream->closed();
}

}  // namespace

std::string format_event_id(std::string_view boot_id, std::uint64_t seq) {
  std::string out(boot_id);
  out += '-';
  out += std::to_string(seq);
  return out;
}

std::optional<std::pair<std::string, std::uint64_t>> parse_event_id(std::string_view text) {
  text = text::trim(text);
  auto dash = text.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view digits = text.substr(dash + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t seq = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return std::make_pair(std::string(text.substr(0, dash)), seq);
}

http::SseEvent chat_event_sse(const domain::ChatEvent& event, std::optional<std::string> id) {
  return http::SseEvent{std::string(domain::type_text(event)), domain::chat_event::to_json(event), std::move(id)};
}

http::SseEvent reset_event(std::optional<std::string> id) { return http::SseEvent{"reset", "{}", std::move(id)}; }

namespace {

boost::asio::awaitable<void> pump_chat(const std::optional<std::string>& thread, app::ReplayAnswer& replay,
                                       http::SseSender& out) {
  std::uint64_t position = replay.current;
  const std::string& boot = replay.boot_id;

  if (!replay.missed) {
    http::SseEvent reset = reset_event(format_event_id(boot, replay.current));
    if (!co_await out.send(reset)) co_return;
  } else {
    for (const auto& item : *replay.missed) {
      position = item.seq;
      if (!item.event || !passes(thread, *item.event)) continue;
      if (!co_await out.send_shared(wire_of(item, boot))) co_return;
    }
    position = std::max(replay.current, position);
  }

  if (!replay.live) co_return;
  using Receiver = app::BusReceiver<app::Sequenced>;
  Receiver& live = *replay.live;
  // While the stream keeps up, the fan-out of its loop hands it the live events, and this producer sleeps: its own
  // receiver only carries it up to the fan-out, and on after a full queue.
  const std::shared_ptr<http::EventStream> stream = out.stream();
  bool join = stream && !replay.source.expired();
  std::uint64_t received = replay.current;  // the seq of the last item of the own receiver, or of the last lost
  for (;;) {
    std::optional<Receiver::Next> next = live.try_next();
    if (!next && join) {
      if (LiveTicket ticket = LiveTicket::take(stream->executor(), replay.source)) {
        // The fan-out receives already: whatever comes after this last look, it has.
        next = live.try_next();
        if (!next) {
          switch (co_await ticket.follow(thread, stream, position)) {
            case LiveEnd::client_gone:
            case LiveEnd::bus_closed:
              co_return;
            case LiveEnd::queue_full:
              break;  // on alone from `position`, with waiting sends, until caught up again
            case LiveEnd::stopped:
              join = false;
              break;
          }
          continue;
        }
      } else {
        join = false;
      }
    }
    if (!next) next = co_await live.next();
    if (auto* item = std::get_if<app::Sequenced>(&*next)) {
      received = item->seq;
      if (item->seq <= position) continue;  // already replayed or handed over, or older
      position = item->seq;
      if (!item->event || !passes(thread, *item->event)) continue;
      if (!co_await out.send_shared(wire_of(*item, boot))) co_return;
    } else if (auto* lag = std::get_if<Receiver::Lagged>(&*next)) {
      // The receiver lost the events after `received`; the stream lost them unless the fan-out had handed them over.
      received += lag->missed;
      if (received <= position) continue;
      http::SseEvent reset = reset_event(std::nullopt);
      if (!co_await out.send(reset)) co_return;
    } else {
      co_return;  // the bus is closed
    }
  }
}

boost::asio::awaitable<void> pump_fleet(std::vector<json::Value>& nodes,
                                        std::unique_ptr<app::BusReceiver<std::string>>& fleet, http::SseSender& out) {
  json::Value snapshot = json::Value::object({{"type", "snapshot"}, {"nodes", json::Value(json::Array(std::move(nodes)))}});
  http::SseEvent first{"snapshot", json::write(snapshot), std::nullopt};
  if (!co_await out.send(first)) co_return;
  if (!fleet) co_return;
  for (;;) {
    auto next = co_await fleet->next();
    if (auto* text = std::get_if<std::string>(&next)) {
      std::string name;
      if (auto parsed = json::parse(*text); parsed && parsed->is_object()) {
        if (const auto* type = parsed->find("type"); type && type->is_string()) name = type->as_string();
      }
      // A name with a line break cannot be framed; the fleet publishes fixed one-word types only.
      if (!single_line(name)) continue;
      http::SseEvent e{std::move(name), *text, std::nullopt};
      if (!co_await out.send(e)) co_return;
    } else if (std::holds_alternative<app::BusReceiver<std::string>::Lagged>(next)) {
      continue;
    } else {
      co_return;
    }
  }
}

// Runs a stream's pump, then ends the stream. An abort (the hub stops) simply ends the client's stream; any other
// exception is logged with `failed`.
boost::asio::awaitable<void> pump_to_end(boost::asio::awaitable<void>& pump, std::string_view failed,
                                         http::SseSender& out) {
  try {
    co_await std::move(pump);
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::asio::error::operation_aborted) log::error(kTarget, failed, {{"error", e.what()}});
  } catch (const std::exception& e) {
    log::error(kTarget, failed, {{"error", e.what()}});
  }
  out.finish();
}

}  // namespace

boost::asio::awaitable<void> thread_event_producer(std::optional<std::string> thread, app::ReplayAnswer replay,
                                                   http::SseSender out) {
  auto pump = pump_chat(thread, replay, out);
  co_await pump_to_end(pump, "이벤트 흐름이 예외로 끝났다", out);
}

boost::asio::awaitable<void> fleet_snapshot_producer(std::vector<json::Value> nodes,
                                                     std::unique_ptr<app::BusReceiver<std::string>> fleet,
                                                     http::SseSender out) {
  auto pump = pump_fleet(nodes, fleet, out);
  co_await pump_to_end(pump, "fleet 이벤트 흐름이 예외로 끝났다", out);
}

std::shared_ptr<http::EventStream> spawn_stream(boost::asio::any_io_executor executor,
                                                std::optional<std::string> thread, app::ReplayAnswer replay) {
  auto stream = std::make_shared<http::EventStream>(executor);
  async::Task::spawn(executor, thread_event_producer(std::move(thread), std::move(replay), http::SseSender(stream)),
                     "event stream");
  return stream;
}

std::shared_ptr<http::EventStream> spawn_stream(boost::asio::any_io_executor executor,
                                                std::vector<json::Value> nodes,
                                                std::unique_ptr<app::BusReceiver<std::string>> fleet) {
  auto stream = std::make_shared<http::EventStream>(executor);
  async::Task::spawn(executor, fleet_snapshot_producer(std::move(nodes), std::move(fleet), http::SseSender(stream)),
                     "fleet event stream");
  return stream;
}

void StreamRoll::add(const std::shared_ptr<http::EventStream>& stream) {
  std::lock_guard lock(mu_);
  if (streams_.size() >= 2 * std::max<std::size_t>(looked_at_, 16)) {
    std::erase_if(streams_, ended);
    looked_at_ = streams_.size();
  }
  streams_.push_back(stream);
}

std::size_t StreamRoll::open() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(streams_.begin(), streams_.end(), [](const auto& w) { return !ended(w); }));
}

boost::asio::awaitable<std::size_t> StreamRoll::ended_within(std::chrono::milliseconds limit) const {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  for (;;) {
    const std::size_t left = open();
    if (left == 0 || Clock::now() >= deadline) co_return left;
    pause.expires_after(std::min<Clock::duration>(kEndLook, deadline - Clock::now()));
    co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

}  // namespace tavrel::adapters::events
