// A card collection run at its largest: 500 idle threads whose answers hold no links, each with a fallback card
// from an earlier run (a rejected reply, so its plan is a cached null and the thread is collected again on every
// run), in a plan cache of 2,000 entries. Aim: a run under 5 s in Release, no model started. The same run when the
// card model cannot start: how long it takes, how many programs it left running, how many warnings it wrote.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "adapters/api/state.hpp"
#include "adapters/cards/card_call.hpp"
#include "adapters/cards/deck.hpp"
#include "adapters/cards/knowledge.hpp"
#include "adapters/blobs/fs_blobs.hpp"
#include "adapters/cards_collect/plan_cache.hpp"
#include "adapters/engines/echo_engine.hpp"
#include "adapters/events/broadcast_bus.hpp"
#include "adapters/sqlite/store.hpp"
#include "app/cards/service.hpp"
#include "app/chat/service.hpp"
#include "echo_chat.hpp"
#include "domain/chat/thread.hpp"
#include "support/async/async_clock.hpp"
#include "support/async/runtime.hpp"
#include "support/core/log.hpp"

namespace {

using namespace tavrel;
namespace adapters = tavrel::adapters;

constexpr int kThreads = 500;
constexpr std::size_t kCacheEntries = 2000;

std::atomic<int> warnings{0};
void count_warnings(std::string_view line) {
  if (line.find("카드 모델 실패") != std::string_view::npos) ++warnings;
}

struct CollectHub {
  CollectHub() {
    folder = std::filesystem::temp_directory_path() / ("tavrel-bench-collect-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / "home" / ".tavrel");
    auto opened = tavrel::bench::open_echo_chat(folder, io);
    clock = opened.clock;
    auto stores = opened.stores;
    auto chat = opened.chat;
    const std::int64_t now = clock->now_ms();
    for (int i = 0; i < kThreads; ++i) {
      auto t = domain::thread::new_thread("수집 벤치 갈래 " + std::to_string(i), now - i, new_id(), domain::display::built_in_channels());
      t.state = domain::ThreadState::idle;
      const std::string id = t.id;
      if (!async::block_on(io, stores.threads->create(std::move(t)))) throw std::runtime_error("thread not stored");
      domain::Message user;
      user.id = new_id();
      user.thread_id = id;
      user.text = "오늘 정리 부탁해 " + std::to_string(i);
      domain::Message agent;
      agent.id = new_id();
      agent.thread_id = id;
      agent.author = domain::Author::agent;
      agent.text = "정리했습니다.\n- 회의록을 고쳤다\n- 일정을 옮겼다\n남은 일은 없습니다.";
      user.created_at_ms = now - 2;
      agent.created_at_ms = now - 1;
      async::block_on(io, stores.messages->append(std::move(user)));
      async::block_on(io, stores.messages->append(std::move(agent)));
    }
    env = [home = (folder / "home").string(), this](const std::string& name) -> std::optional<std::string> {
      if (name == "HOME") return home;
      if (name == "TAVREL_CLAUDE_BIN") return claude_bin;
      return std::nullopt;
    };
    state.clock = clock;
    state.chat = chat;
    state.data_dir = folder;
    state.env = env;
    state.cards = std::make_shared<app::cards::CardService>(app::cards::CardPorts{
        std::make_shared<adapters::cards::Deck>(adapters::cards::DeckOptions{clock, env, folder}),
        std::make_shared<adapters::cards::KgTool>(adapters::kg::KgRunner{}), chat, nullptr, clock});
    options.lock_path = folder / "collect.lock";
    options.call.tools.env = env;

    // The first run: every reply is rejected, so each thread gets its fallback card and a cached null plan; then
    // 1,500 older plans go in front.
    options.call.tools.run = [](async::Command, async::RunOptions) -> boost::asio::awaitable<Result<async::Output>> {
      async::Output out;
      out.out = "카드를 못 만든다";
      co_return out;
    };
    run();
    const auto cache_path = adapters::cards_collect::plan_cache_path(env);
    auto entries = adapters::cards_collect::load_plan_cache(cache_path);
    adapters::cards_collect::PlanEntries filled;
    for (std::size_t i = entries.size(); i < kCacheEntries; ++i) {
      filled.emplace_back("old-" + std::to_string(i), json::Value::object({{"ask", "예전 계획"}}));
    }
    for (auto& e : entries) filled.push_back(std::move(e));
    adapters::cards_collect::save_plan_cache(cache_path, filled);
    cached_plans = adapters::cards_collect::load_plan_cache(cache_path).size();
  }
  ~CollectHub() { std::filesystem::remove_all(folder); }

  void run() {
    async::block_on(io, app::cards::collect_run(state.cards, adapters::cards::collect_ports(options)));
  }

  boost::asio::io_context io;
  std::filesystem::path folder;
  std::shared_ptr<async::SystemClock> clock;
  std::string claude_bin = "/nonexistent/claude";
  settings::EnvLookup env;
  adapters::http_api::ApiState state{std::make_shared<tavrel::async::SystemClock>()};  // the store's clock, set above
  adapters::cards::CollectOptions options;
  std::size_t cached_plans = 0;
};

CollectHub& hub() {
  static CollectHub h;
  return h;
}

// Every plan comes from the cache: no model is started.
void BM_RunFromCachedPlans(benchmark::State& state) {
  CollectHub& h = hub();
  std::atomic<int> starts{0};
  h.options.call.tools.run = [&starts](async::Command cmd, async::RunOptions o) {
    ++starts;
    return async::run(std::move(cmd), std::move(o));
  };
  for (auto _ : state) h.run();
  state.counters["model_starts"] = starts.load();
  state.counters["cached_plans"] = static_cast<double>(h.cached_plans);
}
BENCHMARK(BM_RunFromCachedPlans)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// No plan cached and the card model cannot start: each thread tries it once and logs a warning.
void BM_RunWhenTheModelCannotStart(benchmark::State& state) {
  CollectHub& h = hub();
  h.options.call.tools.run = [](async::Command cmd, async::RunOptions o) {
    return async::run(std::move(cmd), std::move(o));
  };
  const auto cache_path = adapters::cards_collect::plan_cache_path(h.env);
  log::set_sink(&count_warnings);
  warnings = 0;
  std::size_t left = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(cache_path);
    state.ResumeTiming();
    h.run();
    left += async::end_children();
  }
  log::set_sink(nullptr);
  state.counters["warnings_per_run"] = static_cast<double>(warnings.load()) / static_cast<double>(state.iterations());
  state.counters["children_left"] = static_cast<double>(left);
}
BENCHMARK(BM_RunWhenTheModelCannotStart)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
