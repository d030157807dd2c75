// The card deck at its largest: GET /api/cards with 500 threads and 2,000 stored cards (the thread rule, the
// listing order, classification and ranking of every card, the answer), and 16 swipes on different cards at once
// (each a read-change-write of the deck file and the learning file under the one deck lock; every change must
// be kept). Aim: the listing's p99 under 50 ms in Release.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "adapters/api/api.hpp"
#include "adapters/cards/deck.hpp"
#include "adapters/cards/knowledge.hpp"
#include "adapters/blobs/fs_blobs.hpp"
#include "adapters/engines/echo_engine.hpp"
#include "adapters/events/broadcast_bus.hpp"
#include "adapters/sqlite/store.hpp"
#include "app/cards/service.hpp"
#include "app/chat/service.hpp"
#include "echo_chat.hpp"
#include "domain/cards/card_json.hpp"
#include "domain/chat/thread.hpp"
#include "support/async/async_clock.hpp"
#include "support/async/runtime.hpp"

namespace {

using namespace tavrel;
namespace adapters = tavrel::adapters;

constexpr int kThreads = 500;
constexpr int kCards = 2000;
constexpr int kSwipers = 16;

struct CardHub {
  CardHub() {
    folder = std::filesystem::temp_directory_path() / ("tavrel-bench-cards-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    auto opened = tavrel::bench::open_echo_chat(folder, io);
    clock = opened.clock;
    stores = opened.stores;
    auto chat = opened.chat;
    const std::int64_t now = clock->now_ms();
    for (int i = 0; i < kThreads; ++i) {
      auto t = domain::thread::new_thread("벤치 갈래 " + std::to_string(i), now - i, new_id(), domain::display::built_in_channels());
      t.state = domain::ThreadState::idle;
      if (!async::block_on(io, stores.threads->create(std::move(t)))) throw std::runtime_error("thread not stored");
    }
    adapters::http_api::ApiState state(clock);
    state.chat = chat;
    state.data_dir = folder;
    state.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    deck = std::make_shared<adapters::cards::Deck>(adapters::cards::DeckOptions{clock, state.env, folder});
    state.cards = std::make_shared<app::cards::CardService>(app::cards::CardPorts{
        deck, std::make_shared<adapters::cards::KgTool>(adapters::kg::KgRunner{}), chat, nullptr, clock});
    service = adapters::http_api::build_router(std::move(state));
    fill();
  }
  ~CardHub() { std::filesystem::remove_all(folder); }

  // 2,000 cards: the 500 thread cards made by the first listing, then model-made cards with options and
  // artifacts, some knowledge-inbox promises long overdue.
  void fill() {
    serve("GET", "/api/cards");
    std::vector<domain::Card> cards = adapters::cards::read_deck(folder / "cards.json").cards;
    for (int i = static_cast<int>(cards.size()); i < kCards; ++i) {
      domain::Card c;
      c.id = "bench-" + std::to_string(i);
      c.source = i % 5 == 0 ? "kg" : "github";
      c.source_ref = (i % 5 == 0 ? "a" : "pr-") + std::to_string(i);
      c.title = "카드 " + std::to_string(i);
      c.body = std::string(400, 'x');
      c.priority = i % 100;
      if (i % 5 == 0) c.due_ms = clock->now_ms() - (i % 2 == 0 ? 30 : 1) * 86'400'000LL;
      c.options_by = i % 3 == 0 ? "model" : "";
      c.options = {{"답장 보내기", domain::OptionKind::reply, "이유", false, std::nullopt, "답해라", 0.6F},
                   {"검토", domain::OptionKind::review, "", false, std::nullopt, std::nullopt, std::nullopt},
                   {"배포", domain::OptionKind::ship, "", true, std::nullopt, std::nullopt, 0.9F}};
      c.artifacts = {{"pr", "https://example.com/pr/" + std::to_string(i), "PR", std::nullopt}};
      c.created_at_ms = c.updated_at_ms = clock->now_ms() - i;
      cards.push_back(std::move(c));
    }
    if (!adapters::cards::write_deck(folder / "cards.json", cards)) throw std::runtime_error("deck not written");
  }

  adapters::http::Response serve(std::string method, std::string path, std::string body = {}) {
    adapters::http::Request r = request(std::move(method), std::move(path), std::move(body));
    return async::block_on(io, service->serve(r));
  }
  static adapters::http::Request request(std::string method, std::string path, std::string body) {
    adapters::http::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.headers.add("host", "127.0.0.1:8788");
    r.peer = "127.0.0.1";
    if (!body.empty()) {
      r.headers.add("content-type", "application/json");
      r.body = std::move(body);
    }
    return r;
  }

  boost::asio::io_context io;
  std::filesystem::path folder;
  std::shared_ptr<async::SystemClock> clock;
  app::Stores stores;
  std::shared_ptr<adapters::cards::Deck> deck;
  std::shared_ptr<adapters::http::Service> service;
};

CardHub& hub() {
  static CardHub h;
  return h;
}

void BM_ListDeck(benchmark::State& state) {
  CardHub& h = hub();
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = h.serve("GET", "/api/cards");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (answer.status != 200) state.SkipWithError("listing failed");
    bytes = answer.body.bytes().size();
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListDeck)->Unit(benchmark::kMillisecond)->Iterations(200);

// 16 down swipes on 16 different cards, all in flight at once; every snooze must be stored.
void BM_ConcurrentSwipes(benchmark::State& state) {
  CardHub& h = hub();
  std::int64_t until = h.clock->now_ms() + 86'400'000;
  std::size_t swipes = 0;
  for (auto _ : state) {
    ++until;
    int answered = 0;
    bool failed = false;
    for (int i = 0; i < kSwipers; ++i) {
      const std::string id = "bench-" + std::to_string(1000 + i * 7);
      const std::string body = R"({"dir":"down","until_ms":)" + std::to_string(until) + "}";
      boost::asio::co_spawn(
          h.io,
          [&, id, body]() -> boost::asio::awaitable<void> {
            adapters::http::Request r = CardHub::request("POST", "/api/cards/" + id + "/swipe", body);
            auto answer = co_await h.service->serve(r);
            failed |= answer.status != 200;
            ++answered;
          },
          boost::asio::detached);
    }
    while (answered < kSwipers) {
      h.io.restart();
      h.io.run_one_for(std::chrono::milliseconds(5));
    }
    if (failed) state.SkipWithError("a swipe failed");
    state.PauseTiming();
    const auto deck = adapters::cards::read_deck(h.folder / "cards.json").cards;
    const auto kept = std::count_if(deck.begin(), deck.end(), [&](const domain::Card& c) {
      return c.snooze_until_ms == until;
    });
    if (kept != kSwipers) state.SkipWithError("a swipe's change was lost");
    state.ResumeTiming();
    swipes += kSwipers;
  }
  state.counters["swipes_per_second"] = benchmark::Counter(static_cast<double>(swipes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConcurrentSwipes)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
