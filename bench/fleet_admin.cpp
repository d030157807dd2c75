// Fleet administration under load. ReconcilePass: 1,000 attached agents, each with one attribute that drifts from
// its desired state and an agent that answers every write at once; one reconcile pass (aim: under 2 s) and the
// building of its work list under the hub lock (aim: under 5 ms). LabelWrites: POST /api/fleet/label in sequence
// on a hub whose state file holds 1,000 labelled nodes; each write rewrites and flushes the whole file under the
// hub lock (aim: at least 100 writes per second).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "adapters/api/fleet/admin.hpp"
#include "adapters/api/state.hpp"
#include "adapters/fleet/hub.hpp"
#include "adapters/fleet/line.hpp"
#include "fleet_agents.hpp"
#include "adapters/fleet/reconcile.hpp"
#include "adapters/fleet/state_file.hpp"
#include "support/async/async_clock.hpp"
#include "support/async/task.hpp"

namespace {

using namespace tavrel;
namespace asio = boost::asio;

constexpr int kAgents = 1000;
constexpr int kLabelWrites = 500;

void ReconcilePass(benchmark::State& bench) {
  for (auto _ : bench) {
    auto clock = std::make_shared<async::SystemClock>();
    auto hub = std::make_shared<adapters::fleet::FleetHub>(nullptr, domain::fleet::FleetState{});
    std::vector<adapters::fleet::Registered> lines;
    for (int i = 0; i < kAgents; ++i) {
      const std::string name = "node-" + std::to_string(i);
      auto admitted = adapters::fleet::admit(*hub, *clock, std::nullopt, R"({"node":")" + name + R"(","os":"linux"})");
      lines.push_back(std::get<adapters::fleet::Registered>(admitted));
      hub->lock_state()->fleet.desired[name] = {{"vol", json::Value(i % 10)}};
    }

    double list_ms = 0;
    {
      const auto t0 = std::chrono::steady_clock::now();
      auto state = hub->lock_state();
      auto work = adapters::fleet::reconcile_work(*state, clock->now_ms());
      list_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      benchmark::DoNotOptimize(work);
    }

    asio::io_context io;
    std::vector<async::Task> agents = tavrel::bench::answering_agents(io, hub, clock, lines);
    adapters::fleet::Reconciler reconciler{hub, nullptr, clock};
    double pass_ms = 0;
    async::Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
      const auto t0 = std::chrono::steady_clock::now();
      co_await reconciler.pass();
      pass_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      for (auto& a : agents) a.abort();
    });
    io.run();

    std::size_t left = 0;
    {
      auto state = hub->lock_state();
      left = adapters::fleet::reconcile_work(*state, clock->now_ms()).size();
    }
    bench.counters["work_list_ms"] = list_ms;
    bench.counters["pass_ms"] = pass_ms;
    bench.counters["left_drifting"] = static_cast<double>(left);
  }
}
BENCHMARK(ReconcilePass)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void LabelWrites(benchmark::State& bench) {
  for (auto _ : bench) {
    std::string folder = (std::filesystem::temp_directory_path() / "tavrel-bench-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) {
      bench.SkipWithError("no temporary folder");
      return;
    }
    auto store = std::make_shared<adapters::fleet::JsonFleetState>(std::filesystem::path(folder) / "fleet-state.json");
    domain::fleet::FleetState seeded;
    for (int i = 0; i < kAgents; ++i) {
      seeded.labels["node-" + std::to_string(i)] = {{"room", "attic"}, {"shelf", std::to_string(i)}};
    }
    (void)store->save(seeded);
    auto hub = adapters::fleet::FleetHub::open(store).value();
    adapters::http_api::ApiState state(std::make_shared<async::SystemClock>());
    state.fleet = hub;

    asio::io_context io;
    int failed = 0;
    double seconds = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kLabelWrites; ++i) {
        adapters::http::Request req;
        req.method = "POST";
        req.path = "/api/fleet/label";
        req.peer = "127.0.0.1";
        req.headers.add("content-type", "application/json");
        req.body = R"({"node":"node-)" + std::to_string(i % kAgents) + R"(","key":"mark","value":")" +
                   std::to_string(i) + R"("})";
        auto res = co_await adapters::http_fleet::admin::set_label(state, req, {});
        if (res.status != 200) ++failed;
      }
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }, asio::detached);
    io.run();
    std::filesystem::remove_all(folder);
    bench.counters["writes_per_s"] = kLabelWrites / seconds;
    bench.counters["failed"] = failed;
  }
}
BENCHMARK(LabelWrites)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
