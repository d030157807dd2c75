// The fleet under load: 1,000 node agents attach (their Hello admitted and registered), then 64 callers send
// 20,000 calls at once through POST /api/fleet/call (each naming one node, answered by its agent at once). Reports
// the attach time, calls per second and the p50/p99 latency of a call. The agents answer in process, so the figures
// are those of the hub: the route, the target pick under the hub lock, the out-queue, the pending table and the
// answer hand-off (no sockets).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "adapters/api/fleet/call.hpp"
#include "adapters/api/state.hpp"
#include "adapters/fleet/hub.hpp"
#include "adapters/fleet/line.hpp"
#include "fleet_agents.hpp"
#include "support/async/async_clock.hpp"
#include "support/async/task.hpp"

namespace {

using namespace tavrel;
namespace asio = boost::asio;

constexpr int kAgents = 1000;
constexpr int kCallers = 64;
constexpr int kCalls = 20000;
constexpr int kThreads = 4;

void FleetCalls(benchmark::State& bench) {
  for (auto _ : bench) {
    auto clock = std::make_shared<async::SystemClock>();
    auto hub = std::make_shared<adapters::fleet::FleetHub>(nullptr, domain::fleet::FleetState{});
    adapters::http_api::ApiState state(clock);
    state.fleet = hub;

    const auto attach_start = std::chrono::steady_clock::now();
    std::vector<adapters::fleet::Registered> lines;
    for (int i = 0; i < kAgents; ++i) {
      auto admitted = adapters::fleet::admit(*hub, *clock, std::nullopt,
                                             R"({"node":"node-)" + std::to_string(i) + R"(","os":"linux","caps":["shell"]})");
      lines.push_back(std::get<adapters::fleet::Registered>(admitted));
    }
    const double attach_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - attach_start).count();

    asio::io_context io(kThreads);
    std::vector<async::Task> agents = tavrel::bench::answering_agents(io, hub, clock, lines);

    std::vector<double> latencies(kCalls);
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    std::atomic<int> callers_left{kCallers};
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < kCallers; ++c) {
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (int i = next++; i < kCalls; i = next++) {
          adapters::http::Request req;
          req.method = "POST";
          req.path = "/api/fleet/call";
          req.peer = "127.0.0.1";
          req.headers.add("content-type", "application/json");
          req.body = R"({"verb":"read","node":"node-)" + std::to_string(i % kAgents) + R"(","args":{"n":1}})";
          adapters::http::PathParams params;
          const auto t0 = std::chrono::steady_clock::now();
          auto res = co_await adapters::http_fleet::call::post_call(state, req, params);
          latencies[i] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
          if (res.status != 200) ++failed;
        }
        if (--callers_left == 0) {
          for (auto& a : agents) a.abort();
        }
      }, asio::detached);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::sort(latencies.begin(), latencies.end());
    bench.counters["attach_ms"] = attach_ms;
    bench.counters["calls_per_s"] = kCalls / seconds;
    bench.counters["p50_ms"] = latencies[kCalls / 2];
    bench.counters["p99_ms"] = latencies[kCalls * 99 / 100];
    bench.counters["failed"] = failed.load();
  }
}
BENCHMARK(FleetCalls)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
