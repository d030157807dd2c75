// Streaming answers into the stores and searching them, on SQLite and, when a server is named, PostgreSQL.
//
//   bench_store                  a store job's floor, answers per second, search by the term's length at 20,000
//                                messages, then search at 100,000 messages
//   bench_store --large          also search at 1,000,000 messages (builds for many minutes)
//
// PostgreSQL runs when TAVREL_BENCH_PG_URL (or TAVREL_TEST_PG_URL, as scripts/with_postgres.sh sets it) names a
// server: the benchmark makes a database of its own there (from template1, which must hold pg_trgm) and drops
// it at the end (TAVREL_BENCH_PG_KEEP=1 keeps it, to look at the plans afterwards; TAVREL_BENCH_PG_DB=<name> runs on
// such a kept database instead, as it is, and keeps it too). Each streamed answer is stored
// as the turn pipeline stores it: the agent message opens as streaming, four pieces are appended, then it is
// closed; once with the store's spacing between piece writes (most pieces then go in with the close), and once
// (`each_piece`) with piece writes that follow each other at once, so that the pieces reach the table as rows (the
// first alone, the three that came while it was written together) before the close folds them in. The
// search corpus beyond the streamed answers is written in batches straight into the tables, with the same texts;
// once it has grown, the tables' statistics are gathered (ANALYZE), as the autovacuum daemon would have done on a
// database that size, before anything is searched.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <pqxx/nontransaction>

#include "adapters/postgres/messages.hpp"
#include "adapters/postgres/store.hpp"
#include "adapters/sqlite/messages.hpp"
#include "adapters/sqlite/store.hpp"
#include "support/async/async_clock.hpp"
#include "support/core/text.hpp"

namespace {

using namespace tavrel;

constexpr std::int64_t base_ms = 1'700'000'000'000;
// Time spent inside the constant jobs' round trips, on the pool thread, against the whole operation.
std::atomic<std::int64_t> inside_ns{0};

template <class F>
void timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  inside_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

class FixedClock final : public Clock {
 public:
  std::int64_t now_ms() const override { return base_ms; }
};

// Runs the loop until `op` has its result. What the operation left running behind it (the pieces' writer resting
// out its spacing) goes on in the next calls, as it would in the hub; it is not waited for here.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  std::optional<T> out;
  io.restart();
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr, T value) { out.emplace(std::move(value)); });
  while (!out) {
    // Out of work: what is left waits to be woken from another thread (a store's connection coming back from the
    // blocking pool), which posts to the loop.
    if (io.run_one() == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
      io.restart();
    }
  }
  return std::move(*out);
}

// Runs the loop until nothing is left on it.
void drain(boost::asio::io_context& io) {
  io.restart();
  io.run();
}

void check(const Result<void>& r) {
  if (!r) throw std::runtime_error(r.error().text);
}

// Text pieces from a fixed vocabulary. About one answer in two holds the frequent term, one in ten thousand
// the rare one.
class Corpus {
 public:
  static const std::vector<std::string>& vocabulary() {
    static const std::vector<std::string> words = {
        "오늘은",   "일정을", "정리했어요", "회의",     "자료를",  "보내",   "드릴게요", "확인",
        "부탁해요", "the",    "build",      "failed",   "because", "of",     "a",        "missing",
        "header",   "빌드가", "다시",       "돌아가요", "테스트",  "결과는", "좋아요",   "내일",
        "제주도",   "여행",   "계획을",     "세웠어요", "query",   "index",  "latency",  "report"};
    return words;
  }
  std::string piece() {
    const auto& words = vocabulary();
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
  std::string answer(std::uint64_t n) { return piece() + piece() + piece() + piece() + tail(n); }

 private:
  std::mt19937_64 rng_{42};
};

std::string message_id(std::uint64_t n) {
  char id[32];
  std::snprintf(id, sizeof id, "m-%012llu", static_cast<unsigned long long>(n));
  return id;
}

constexpr int thread_count = 200;
std::string thread_id(std::uint64_t n) { return "thread-" + std::to_string(1000 + n % thread_count); }

// One store shared by every benchmark of its backend, grown as the benchmarks ask.
class Bench {
 public:
  virtual ~Bench() = default;

  // One streamed answer. `each_piece`: through the message store whose piece writes follow each other without
  // the spacing, so that the pieces reach the table as rows before the close folds them in.
  boost::asio::awaitable<Result<void>> answer(bool each_piece) {
    app::MessageStore& messages = each_piece ? *unspaced : *stores.messages;
    const std::uint64_t n = count++;
    domain::Message m;
    m.id = message_id(n);
    m.thread_id = thread_id(n);
    m.author = domain::Author::agent;
    m.delivery = domain::Delivery::streaming;
    m.created_at_ms = base_ms + static_cast<std::int64_t>(n);
    TAVREL_CO_TRY(co_await messages.append(m));
    for (int p = 0; p < 4; ++p) {
      TAVREL_CO_TRY(co_await messages.stream_append(m.id, corpus.piece()));
      // A piece comes from the engine's reader in a handler of its own: the loop runs in between, so a piece
      // writer that is free starts its write.
      auto ex = co_await boost::asio::this_coro::executor;
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
    }
    co_return co_await messages.finish_stream(m.id, app::StreamEnd::done, corpus.tail(n));
  }

  void grow_to(std::uint64_t n) {
    if (count >= n) return;
    while (count < n) {
      const std::uint64_t batch = std::min<std::uint64_t>(n - count, 2000);
      std::vector<std::pair<std::uint64_t, std::string>> rows;
      for (std::uint64_t i = 0; i < batch; ++i) rows.emplace_back(count + i, corpus.answer(count + i));
      insert_done(rows);
      count += batch;
    }
    gather_statistics();
  }

  void make_threads() {
    for (int t = 0; t < thread_count; ++t) {
      domain::Thread thread;
      thread.id = thread_id(static_cast<std::uint64_t>(t));
      thread.title = "갈래 " + std::to_string(t);
      check(run(io, stores.threads->create(thread)));
    }
  }

  // Closed agent answers written straight into the table, in one transaction.
  virtual void insert_done(const std::vector<std::pair<std::uint64_t, std::string>>& rows) = 0;
  // What the database keeps up by itself over time (the planner's statistics), brought up to date now.
  virtual void gather_statistics() {}
  // One store job that does nothing, and one that asks the database for a constant: what any operation
  // costs before its own statements.
  virtual boost::asio::awaitable<Result<void>> empty_job() = 0;
  virtual boost::asio::awaitable<Result<void>> constant_job() = 0;

  boost::asio::io_context io;
  app::Stores stores;
  std::shared_ptr<app::MessageStore> unspaced;
  Corpus corpus;
  std::uint64_t count = 0;
};

class SqliteBench final : public Bench {
 public:
  SqliteBench() : dir_(std::filesystem::temp_directory_path() / ("tavrel-bench-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto opened = adapters::SqliteStore::open(dir_ / "chat.db", std::make_shared<FixedClock>());
    if (!opened) throw std::runtime_error(opened.error().text);
    store_.emplace(std::move(*opened));
    stores = store_->stores(std::make_shared<tavrel::app::onboarding::ChannelList>());
    unspaced = std::make_shared<adapters::SqliteMessages>(*store_, std::chrono::milliseconds{0});
    make_threads();
  }
  ~SqliteBench() override {
    drain(io);
    stores = {};
    unspaced.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  void insert_done(const std::vector<std::pair<std::uint64_t, std::string>>& rows) override {
    auto job = [&rows](adapters::sqlite::Db& db) -> Result<void> {
      auto tx = adapters::sqlite::Transaction::begin(db);
      if (!tx) return fail(std::move(tx).error());
      for (const auto& [n, text] : rows) {
        TAVREL_TRY(db.execute("INSERT INTO messages (id,thread_id,author,text,delivery,created_at_ms) "
                              "VALUES (?1,?2,'agent',?3,'done',?4)",
                              message_id(n), thread_id(n), text, base_ms + static_cast<std::int64_t>(n)));
      }
      return tx->commit();
    };
    check(run(io, store_->blocking(std::move(job))));
  }
  boost::asio::awaitable<Result<void>> empty_job() override {
    auto job = [](adapters::sqlite::Db&) -> Result<void> { return ok(); };
    co_return co_await store_->blocking(std::move(job));
  }
  boost::asio::awaitable<Result<void>> constant_job() override {
    auto job = [](adapters::sqlite::Db& db) -> Result<void> {
      Result<void> r = ok();
      timed([&] { r = db.execute("SELECT 1"); });
      return r;
    };
    co_return co_await store_->blocking(std::move(job));
  }

 private:
  std::filesystem::path dir_;
  std::optional<adapters::SqliteStore> store_;
};

class PgBench final : public Bench {
 public:
  explicit PgBench(std::string server) : server_(std::move(server)) {
    const char* kept = std::getenv("TAVREL_BENCH_PG_DB");
    reused_ = kept && *kept;
    name_ = reused_ ? std::string(kept) : "tavrel_bench_" + std::to_string(::getpid());
    if (!reused_) {
      admin("DROP DATABASE IF EXISTS " + name_);
      admin("CREATE DATABASE " + name_ + " TEMPLATE template1");
    }
    auto opened = run(io, adapters::PgStore::connect(database_url(), std::nullopt,
                                                      std::make_shared<async::SystemClock>(),
                                                      adapters::pg_store::ConnectRetry{.retries = 0}));
    if (!opened) throw std::runtime_error(opened.error().text);
    store_.emplace(std::move(*opened));
    stores = store_->stores(std::make_shared<tavrel::app::onboarding::ChannelList>());
    unspaced = std::make_shared<adapters::PgMessages>(*store_, std::chrono::milliseconds{0});
    if (!reused_) {
      make_threads();
      return;
    }
    // A kept database goes on from its last message.
    auto job = [](adapters::pg::Client& c) -> Result<std::uint64_t> {
      return static_cast<std::uint64_t>(adapters::pg::int_at(c.query_one("SELECT count(*) FROM messages"), 0));
    };
    auto messages = run(io, store_->run(std::move(job)));
    if (!messages) throw std::runtime_error(messages.error().text);
    count = *messages;
  }
  ~PgBench() override {
    drain(io);
    stores = {};
    unspaced.reset();
    store_.reset();
    if (const char* keep = std::getenv("TAVREL_BENCH_PG_KEEP"); reused_ || (keep && *keep)) {
      std::fprintf(stderr, "kept database %s\n", name_.c_str());
      return;
    }
    try {
      admin("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "could not drop %s: %s\n", name_.c_str(), e.what());
    }
  }
  void insert_done(const std::vector<std::pair<std::uint64_t, std::string>>& rows) override {
    auto job = [&rows](adapters::pg::Client& c) -> Result<void> {
      adapters::pg::Transaction tx(c);
      for (const auto& [n, text] : rows) {
        tx.execute("INSERT INTO messages (id,thread_id,author,text,delivery,created_at_ms) "
                   "VALUES ($1,$2,'agent',$3,'done',$4)",
                   adapters::pg::params(message_id(n), thread_id(n), text, base_ms + static_cast<std::int64_t>(n)));
      }
      tx.commit();
      return ok();
    };
    check(run(io, store_->run(std::move(job))));
  }
  void gather_statistics() override {
    auto job = [](adapters::pg::Client& c) -> Result<void> {
      c.batch("ANALYZE messages, threads");
      return ok();
    };
    check(run(io, store_->run(std::move(job))));
  }
  boost::asio::awaitable<Result<void>> empty_job() override {
    auto job = [](adapters::pg::Client&) -> Result<void> { return ok(); };
    co_return co_await store_->run(std::move(job));
  }
  boost::asio::awaitable<Result<void>> constant_job() override {
    auto job = [](adapters::pg::Client& c) -> Result<void> {
      static const std::string sql = "SELECT 1";
      timed([&] { c.query_rows(sql); });
      return ok();
    };
    co_return co_await store_->run(std::move(job));
  }

 private:
  std::string database_url() const {
    // The server's address with this database's name; options after the name (sslmode=...) stay.
    const auto path = server_.find('/', server_.find("://") + 3);
    const auto options = server_.find('?', path == std::string::npos ? 0 : path);
    return server_.substr(0, std::min(path, options)) + "/" + name_ +
           (options == std::string::npos ? std::string() : server_.substr(options));
  }
  void admin(const std::string& sql) {
    auto settings = adapters::pg::ConnSettings::parse(server_);
    if (!settings) throw std::runtime_error(settings.error().text);
    auto conn = adapters::pg::Connection::open(*settings);
    if (!conn) throw std::runtime_error(conn.error().text);
    pqxx::nontransaction work((*conn)->base());
    work.exec(sql);
  }

  std::string server_;
  std::string name_;
  bool reused_ = false;
  std::optional<adapters::PgStore> store_;
};

std::string pg_server() {
  for (const char* name : {"TAVREL_BENCH_PG_URL", "TAVREL_TEST_PG_URL"}) {
    if (const char* url = std::getenv(name); url && *url) return url;
  }
  return {};
}

// Made on first use, dropped at the end of main (the PostgreSQL one needs the client library's own statics,
// which are gone once the program exits).
std::unique_ptr<Bench> sqlite;
std::unique_ptr<Bench> postgres;

Bench& bench(const std::string& backend) {
  if (backend == "sqlite") {
    if (!sqlite) sqlite = std::make_unique<SqliteBench>();
    return *sqlite;
  }
  if (!postgres) postgres = std::make_unique<PgBench>(pg_server());
  return *postgres;
}

void streamed_answers(benchmark::State& state, std::string backend, bool each_piece) {
  auto& b = bench(backend);
  for (auto _ : state) check(run(b.io, b.answer(each_piece)));
  state.SetItemsProcessed(state.iterations());
  // Each answer is one message, four appended pieces and one close.
  state.counters["appends/s"] = benchmark::Counter(4.0 * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}

// The floor under every operation: a job that does nothing (the hop to the blocking pool and back, and for
// PostgreSQL the pool's lease and its recycle check), and one that asks for a constant; `inside_us` is the part of
// the latter spent in the statement itself.
void store_job(benchmark::State& state, std::string backend, bool constant) {
  auto& b = bench(backend);
  inside_ns = 0;
  for (auto _ : state) check(run(b.io, constant ? b.constant_job() : b.empty_job()));
  state.counters["inside_us"] = static_cast<double>(inside_ns) / 1000.0 / static_cast<double>(state.iterations());
}

// A term `chars` characters long of the corpus's own words: every piece of it is common, the whole is in no message.
std::string common_term(std::size_t chars) {
  std::mt19937_64 rng(chars);
  std::string out;
  while (text::char_count(out) < chars) {
    out += Corpus::vocabulary()[rng() % Corpus::vocabulary().size()];
    out += ' ';
  }
  out = std::string(text::take_chars(out, chars));
  if (out.back() == ' ') out.back() = 'x';
  return out;
}

std::size_t peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::size_t>(usage.ru_maxrss);
}

// One search for a term of the corpus's words, by its length: the time per character of the term, and how far the
// peak resident size grew over the run (terms run from short to long, so each run's growth is its own).
void search_by_length(benchmark::State& state, std::string backend, bool one_thread) {
  auto& b = bench(backend);
  b.grow_to(20'000);
  const auto chars = static_cast<std::size_t>(state.range(0));
  const std::string term = common_term(chars);
  const std::size_t peak_before = peak_rss_kib();
  for (auto _ : state) {
    auto found = run(b.io, b.stores.messages->search(term, one_thread ? std::optional<std::string>(thread_id(7))
                                                                       : std::nullopt,
                                                      50));
    if (!found) throw std::runtime_error(found.error().text);
  }
  state.counters["chars"] = static_cast<double>(chars);
  state.counters["messages"] = static_cast<double>(b.count);
  state.counters["s_per_char"] = benchmark::Counter(static_cast<double>(chars) * state.iterations(),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                     benchmark::Counter::kIs1000);
  state.counters["peak_growth_kib"] = static_cast<double>(peak_rss_kib() - peak_before);
}

// One search of the newest 50 matches, in one thread's messages or in all.
void search(benchmark::State& state, std::string backend, std::string term, bool one_thread) {
  auto& b = bench(backend);
  b.grow_to(static_cast<std::uint64_t>(state.range(0)));
  std::size_t hits = 0;
  for (auto _ : state) {
    auto found = run(b.io, b.stores.messages->search(term, one_thread ? std::optional<std::string>(thread_id(7))
                                                                       : std::nullopt,
                                                      50));
    if (!found) throw std::runtime_error(found.error().text);
    hits = found->size();
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["messages"] = static_cast<double>(b.count);
}

void register_backend(const std::string& backend, bool large) {
  for (bool each_piece : {false, true}) {
    benchmark::RegisterBenchmark(("streamed_answers/" + backend + (each_piece ? "/each_piece" : "")).c_str(),
                                 streamed_answers, backend, each_piece)
        ->Iterations(10'000)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  for (bool constant : {false, true}) {
    benchmark::RegisterBenchmark(("store_job/" + backend + (constant ? "/constant" : "/empty")).c_str(), store_job,
                                 backend, constant)
        ->Iterations(5'000)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
  // The cost of a search against its term's length, at 20,000 messages (the streamed answers above wrote them).
  for (bool one_thread : {false, true}) {
    benchmark::RegisterBenchmark(("search_by_length/" + backend + (one_thread ? "/one_thread" : "/all")).c_str(),
                                 search_by_length, backend, one_thread)
        ->Arg(20)
        ->Arg(100)
        ->Arg(400)
        ->Arg(1000)
        ->Unit(benchmark::kMillisecond);
  }
  std::vector<std::int64_t> sizes = {100'000};
  if (large) sizes.push_back(1'000'000);
  for (auto size : sizes) {
    for (const auto& [label, term] : {std::pair<std::string, std::string>{"rare_3char", "퀘이사"},
                                      {"frequent_3char", "있어요"},
                                      {"frequent_2char", "빌드"}}) {
      for (bool one_thread : {false, true}) {
        const std::string name = "search/" + backend + "/" + label + (one_thread ? "/one_thread" : "/all");
        benchmark::RegisterBenchmark(name.c_str(), search, backend, term, one_thread)
            ->Arg(size)
            ->Unit(benchmark::kMicrosecond);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool large = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--large") == 0)
      large = true;
    else
      args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  register_backend("sqlite", large);
  if (!pg_server().empty()) register_backend("postgres", large);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  sqlite.reset();
  postgres.reset();
  return 0;
}
