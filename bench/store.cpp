// Streaming answers into the SQLite store and searching them.
//
//   bench_sqlite_store                         answers per second, then search at 100,000 messages
//   bench_sqlite_store --benchmark_filter=.    also search at 1,000,000 messages (builds for minutes)
//
// Each answer is stored as the turn pipeline stores it: the agent message opens as streaming, four
// pieces are appended, then it is closed (which puts it into the search index).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "adapters/sqlite/store.hpp"

namespace {

using namespace tavrel;

class FixedClock final : public Clock {
 public:
  std::int64_t now_ms() const override { return 1'700'000'000'000; }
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

// Text pieces from a fixed vocabulary. About one answer in two holds the frequent term, one in
// ten thousand the rare one.
class Corpus {
 public:
  std::string piece() {
    static const std::vector<std::string> words = {
        "오늘은",   "일정을", "정리했어요", "회의",     "자료를",  "보내",   "드릴게요", "확인",
        "부탁해요", "the",    "build",      "failed",   "because", "of",     "a",        "missing",
        "header",   "빌드가", "다시",       "돌아가요", "테스트",  "결과는", "좋아요",   "내일",
        "제주도",   "여행",   "계획을",     "세웠어요", "query",   "index",  "latency",  "report"};
    std::string out;
    for (int i = 0; i < 7; ++i) {
      out += words[rng_() % words.size()];
      out += ' ';
    }
    return out;
  }
  std::string tail(std::uint64_t n) {
    std::string out;
    if (rng_() % 2 == 0) out += " 알겠어요 있어요";
    if (n % 10'000 == 7) out += " 퀘이사 관측";
    return out;
  }

 private:
  std::mt19937_64 rng_{42};
};

// One chat.db shared by every benchmark of the run, grown as the benchmarks ask.
struct Shared {
  Shared() : dir(std::filesystem::temp_directory_path() / ("tavrel-bench-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto opened = adapters::SqliteStore::open(dir / "chat.db", std::make_shared<FixedClock>());
    if (!opened) throw std::runtime_error(opened.error().text);
    store.emplace(std::move(*opened));
    stores = store->stores();
    for (int t = 0; t < threads; ++t) {
      domain::Thread thread;
      thread.id = "thread-" + std::to_string(1000 + t);
      thread.title = "갈래 " + std::to_string(t);
      check(run(io, stores.threads->create(thread)));
    }
  }
  ~Shared() {
    stores = {};
    store.reset();
    // TAVREL_BENCH_KEEP=1 leaves the database behind for a look with the sqlite3 shell.
    if (const char* keep = std::getenv("TAVREL_BENCH_KEEP"); keep && std::string(keep) == "1") {
      std::fprintf(stderr, "database kept in %s\n", dir.c_str());
      return;
    }
    std::filesystem::remove_all(dir);
  }

  boost::asio::awaitable<Result<void>> answer() {
    std::uint64_t n = count++;
    char id[32];
    std::snprintf(id, sizeof id, "m-%012llu", static_cast<unsigned long long>(n));
    domain::Message m;
    m.id = id;
    m.thread_id = "thread-" + std::to_string(1000 + n % threads);
    m.author = domain::Author::agent;
    m.delivery = domain::Delivery::streaming;
    m.created_at_ms = 1'700'000'000'000 + static_cast<std::int64_t>(n);
    TAVREL_CO_TRY(co_await stores.messages->append(m));
    for (int p = 0; p < 4; ++p) TAVREL_CO_TRY(co_await stores.messages->stream_append(m.id, corpus.piece()));
    co_return co_await stores.messages->finish_stream(m.id, app::StreamEnd::done, corpus.tail(n));
  }

  void grow_to(std::uint64_t n) {
    while (count < n) check(run(io, answer()));
  }

  static constexpr int threads = 200;
  std::filesystem::path dir;
  boost::asio::io_context io;
  std::optional<adapters::SqliteStore> store;
  app::Stores stores;
  Corpus corpus;
  std::uint64_t count = 0;
};

Shared& shared() {
  static Shared s;
  return s;
}

void BM_StreamedAnswers(benchmark::State& state) {
  auto& s = shared();
  for (auto _ : state) check(run(s.io, s.answer()));
  state.SetItemsProcessed(state.iterations());
  state.counters["messages"] = static_cast<double>(s.count);
}
BENCHMARK(BM_StreamedAnswers)->Iterations(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The cost of one trip through the blocking pool and the connection lock, with no statement.
void BM_EmptyJob(benchmark::State& state) {
  auto& s = shared();
  for (auto _ : state) {
    auto job = [](adapters::sqlite::Db&) -> Result<int> { return 0; };
    benchmark::DoNotOptimize(run(s.io, s.store->blocking(std::move(job))));
  }
}
BENCHMARK(BM_EmptyJob)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Search(benchmark::State& state, std::string term) {
  auto& s = shared();
  s.grow_to(static_cast<std::uint64_t>(state.range(0)));
  std::size_t hits = 0;
  for (auto _ : state) {
    auto found = run(s.io, s.stores.messages->search(term, std::nullopt, 50));
    if (!found) throw std::runtime_error(found.error().text);
    hits = found->size();
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["messages"] = static_cast<double>(s.count);
}
BENCHMARK_CAPTURE(BM_Search, rare_3char, std::string("퀘이사"))->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Search, frequent_3char, std::string("있어요"))->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Search, frequent_2char, std::string("빌드"))->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Search, rare_3char_1m, std::string("퀘이사"))->Arg(1'000'000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Search, frequent_3char_1m, std::string("있어요"))->Arg(1'000'000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Search, frequent_2char_1m, std::string("빌드"))->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
