// Host access figures.
//
//   BM_UsageReportBuild   the usage report over 5,000 answers (aim: under 20 ms)
//   BM_TurnsSince         the store's finished answers of a week with 100,000 answers stored (aim: under 200 ms)
//   BM_HostProcs          the portable process list beside 1,000 sleeping processes (aim: under 100 ms)
//
// The store is filled once per run (a minute or so); the sleeping processes are started for the benchmark and
// killed at its end.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "adapters/host/portable_probe.hpp"
#include "adapters/sqlite/store.hpp"
#include "domain/usage/usage_report.hpp"

namespace {

using namespace tavrel;

constexpr std::int64_t kNow = 1'700'000'000'000;

class FixedClock final : public Clock {
 public:
  std::int64_t now_ms() const override { return kNow; }
};

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  std::optional<T> out;
  io.restart();
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr, T value) { out.emplace(std::move(value)); });
  io.run();
  return std::move(*out);
}

void check(const Result<void>& r) {
  if (!r) throw std::runtime_error(r.error().text);
}

domain::TurnRecord record(int i) {
  domain::TurnRecord r;
  r.thread_id = "thread-" + std::to_string(i % 300);
  r.thread_title = "갈래 " + std::to_string(i % 300);
  r.message_id = "m-" + std::to_string(i);
  r.ended_at_ms = kNow - static_cast<std::int64_t>(i) * 100'000;
  r.elapsed_ms = 1'000 + (i % 400) * 1'000;
  r.ok = i % 17 != 0;
  r.context_pct = static_cast<std::uint8_t>(i % 100);
  r.usage = domain::Usage{20'000 + i % 5'000, (i % 3) * 9'000, 500 + i % 9'000, 1'000 + i, i % 20};
  r.prompt = "\n  요약해 줘: 이번 주 일정과 할 일을 정리해서 알려 줘 " + std::to_string(i);
  return r;
}

void BM_UsageReportBuild(benchmark::State& state) {
  std::vector<domain::TurnRecord> rows;
  for (int i = 0; i < 5'000; ++i) rows.push_back(record(i));
  for (auto _ : state) benchmark::DoNotOptimize(domain::usage_report::build(rows, kNow, 40, 7));
}
BENCHMARK(BM_UsageReportBuild)->Unit(benchmark::kMillisecond);

void BM_TurnsSince(benchmark::State& state) {
  boost::asio::io_context io;
  const auto dir = std::filesystem::temp_directory_path() / ("tavrel-bench-host-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    auto opened = adapters::SqliteStore::open(dir / "chat.db", std::make_shared<FixedClock>());
    if (!opened) throw std::runtime_error(opened.error().text);
    app::Stores stores = opened->stores(std::make_shared<tavrel::app::onboarding::ChannelList>());
    for (int t = 0; t < 200; ++t) {
      domain::Thread thread;
      thread.id = "thread-" + std::to_string(1000 + t);
      thread.title = "갈래 " + std::to_string(t);
      check(run(io, stores.threads->create(thread)));
    }
    for (int n = 0; n < 100'000; ++n) {
      char id[32];
      std::snprintf(id, sizeof id, "m-%012d", n);
      domain::Message m;
      m.id = id;
      m.thread_id = "thread-" + std::to_string(1000 + n % 200);
      m.author = domain::Author::agent;
      m.delivery = domain::Delivery::streaming;
      m.created_at_ms = kNow - 30LL * 86'400'000 + n * 25'000LL;  // a month of answers, the last week included
      check(run(io, stores.messages->append(m)));
      check(run(io, stores.messages->finish_stream(m.id, app::StreamEnd::done, std::nullopt)));
      domain::Turn turn;
      turn.elapsed_ms = 2'000;
      turn.usage = domain::Usage{30'000, 20'000, 800, 12'000, 4};
      check(run(io, stores.messages->set_turn(m.id, turn)));
    }
    const std::int64_t since = kNow - 7LL * 86'400'000;
    for (auto _ : state) {
      auto rows = run(io, stores.messages->turns_since(since));
      if (!rows) throw std::runtime_error(rows.error().text);
      benchmark::DoNotOptimize(rows->size());
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TurnsSince)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_HostProcs(benchmark::State& state) {
  std::vector<pid_t> sleepers;
  for (int i = 0; i < 1'000; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("sleep", "sleep", "120", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid > 0) sleepers.push_back(pid);
  }
  adapters::host_probe_portable::SystemInfo info;
  for (auto _ : state) benchmark::DoNotOptimize(info.procs(15));
  for (pid_t pid : sleepers) ::kill(pid, SIGKILL);
  for (pid_t pid : sleepers) ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_HostProcs)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
