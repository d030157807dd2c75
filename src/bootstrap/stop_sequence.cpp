#include "bootstrap/stop_sequence.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapters/api/terminal/term_api.hpp"
#include "adapters/events/broadcast_bus.hpp"
#include "adapters/events/stream.hpp"
#include "adapters/host/access.hpp"
#include "adapters/http/server.hpp"
#include "adapters/programs/s3_relay.hpp"
#include "bootstrap/assemble.hpp"
#include "support/core/log.hpp"

namespace tavrel::bootstrap {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kTarget = "tavrel_server";

milliseconds since(const StopNow& now, std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(now() - start);
}

StopNow clock_or_steady(StopNow now) {
  if (now) return now;
  return [] { return std::chrono::steady_clock::now(); };
}

class HubServer final : public StopServer {
 public:
  HubServer(std::shared_ptr<adapters::http::HttpServer> server, async::Task task)
      : server_(std::move(server)), task_(std::move(task)) {}
  std::size_t open_event_streams() const override { return server_->open_event_streams(); }
  asio::awaitable<void> stop(milliseconds limit) override { co_await server_->stop(limit); }
  bool ended() const override { return task_.finished() && server_->open_connections() == 0; }

 private:
  std::shared_ptr<adapters::http::HttpServer> server_;
  async::Task task_;
};

}  // namespace

void StopSequence::then(std::string name, milliseconds bound, Run run) {
  steps_.push_back(Step{std::move(name), bound, std::move(run)});
}

milliseconds StopSequence::total() const {
  milliseconds sum{0};
  for (const auto& step : steps_) sum += step.bound;
  return sum;
}

asio::awaitable<StopSequence::Report> StopSequence::run(const StopNow& given) const {
  const StopNow now = clock_or_steady(given);
  Report report;
  report.total = total();
  const auto began = now();
  for (const auto& step : steps_) {
    const auto start = now();
    co_await step.run(step.bound);
    report.steps.push_back(Took{step.name, step.bound, since(now, start)});
  }
  report.took = since(now, began);
  if (report.overran()) {
    std::string late;
    for (const auto& took : report.steps) {
      if (took.overran()) late += (late.empty() ? "" : ", ") + took.name;
    }
    log::warn(kTarget, "종료가 정한 시간을 넘겼다",
              {{"took_ms", report.took.count()}, {"total_ms", report.total.count()}, {"steps", late}});
  }
  co_return report;
}

std::shared_ptr<StopServer> stop_server_of(std::shared_ptr<adapters::http::HttpServer> server, async::Task server_task) {
  return std::make_shared<HubServer>(std::move(server), std::move(server_task));
}

StopParts stop_parts(const assemble::App* services, std::shared_ptr<StopServer> server) {
  StopParts parts;
  if (!services) return parts;
  parts.drain = [chat = services->chat](std::uint64_t grace_ms) { return chat->drain(grace_ms); };
  if (auto terminal = services->terminal) {
    parts.end_terminals = [terminal] {
      terminal->stop_sockets();
      terminal->terminals()->close_all();
    };
  }
  if (auto bus = services->bus) parts.close_streams = [bus] { bus->close_streams(); };
  if (auto roll = services->chat_streams) {
    parts.streams_ended_within = [roll](milliseconds limit) { return roll->ended_within(limit); };
  }
  parts.server = std::move(server);
  if (auto host = services->host) parts.stop_host = [host] { host->stop(); };
  if (auto relay = services->relay) parts.stop_relay = [relay] { return relay->removals->stop(); };
  return parts;
}

StopSequence hub_stop_sequence(StopParts parts, std::uint64_t grace_ms, StopBounds bounds, StopNow given) {
  const StopNow now = clock_or_steady(std::move(given));
  StopSequence sequence;
  // The running answers are given the grace to end; those still running then are cut, with their reason stored.
  sequence.then("drain", milliseconds(grace_ms), [drain = parts.drain](milliseconds grace) -> asio::awaitable<void> {
    const std::size_t cut = drain ? co_await drain(static_cast<std::uint64_t>(grace.count())) : 0;
    if (cut > 0) {
      log::warn(kTarget, "유예 안에 못 끝낸 답을 끊고 사유를 남겼다", {{"thread", cut}});
    } else {
      log::info(kTarget, "잃은 답 없이 내려간다");
    }
  });
  if (!parts.drain) return sequence;

  // Terminal viewers hear at once that the hub goes away (close 1001): an open terminal socket would otherwise
  // hold the server's stop to its limit. The terminals end with the hub: every session is closed and its
  // processes are killed.
  sequence.then("terminals", milliseconds(0), [end = parts.end_terminals](milliseconds) -> asio::awaitable<void> {
    if (end) end();
    co_return;
  });
  if (parts.server) {
    // Every chat event stream gets what the drain published (the cut answers' notices and ends, the threads'
    // updates) and then its end: the bus lets the streams run dry, and only those a slow reader still holds at the
    // limit are left for the server's stop to end.
    sequence.then("event streams", bounds.stream_end,
                  [close = parts.close_streams,
                   ended_within = parts.streams_ended_within](milliseconds limit) -> asio::awaitable<void> {
                    if (close) close();
                    if (!ended_within) co_return;
                    if (const std::size_t behind = co_await ended_within(limit); behind > 0)
                      log::warn(kTarget, "마지막 이벤트를 다 받지 못한 흐름을 끊는다", {{"stream", behind}});
                  });
    // The server stops accepting, ends the event streams still open, lets requests in flight finish and closes
    // idle connections; what is still open when the limit has passed is left to end with the process.
    sequence.then("http server", bounds.server_stop,
                  [server = parts.server, now](milliseconds limit) -> asio::awaitable<void> {
                    const auto deadline = now() + limit;
                    const bool streams_open = server->open_event_streams() > 0;
                    co_await server->stop(limit);
                    asio::steady_timer pause(co_await asio::this_coro::executor);
                    while (!server->ended() && now() < deadline) {
                      pause.expires_after(milliseconds(10));
                      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                    }
                    if (streams_open) log::info(kTarget, "열린 SSE 연결은 두고 내려간다");
                  });
  }
  // Keeper scripts of the phone note still running and the macOS probe's processor sampler end with the hub.
  sequence.then("host keepers", milliseconds(0), [stop = parts.stop_host](milliseconds) -> asio::awaitable<void> {
    if (stop) stop();
    co_return;
  });
  // The relay's removals still running are aborted (curl's group is killed) and end at once.
  sequence.then("relay removals", milliseconds(0), [stop = parts.stop_relay](milliseconds) -> asio::awaitable<void> {
    if (stop) co_await stop();
  });
  return sequence;
}

asio::awaitable<StopSequence::Report> stop_hub(StopParts parts, std::uint64_t grace_ms, StopBounds bounds,
                                               StopNow now) {
  log::info(kTarget, "종료 신호를 받았다 — 달리는 답을 기다린다", {{"grace_ms", grace_ms}});
  const StopSequence sequence = hub_stop_sequence(std::move(parts), grace_ms, bounds, now);
  co_return co_await sequence.run(now);
}

}  // namespace tavrel::bootstrap
