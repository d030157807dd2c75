// The calendar listing at its largest: 7,500 Google items (three full pages) mapped, written and stamped with
// their revision, and GET /api/calendar answered from the cache through the whole layer stack with gzip and with
// zstd (clients poll it, and every answer is compressed anew).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "adapters/api/api.hpp"
#include "support/async/async_clock.hpp"
#include "adapters/calendar/google.hpp"
#include "adapters/calendar/service.hpp"
#include "support/async/runtime.hpp"

namespace {

using namespace tavrel;
namespace adapters = tavrel::adapters;

// Three full pages of timed events as Google lists them, every tenth a repeating one, one cancelled.
json::Array google_items() {
  json::Array items;
  for (int i = 0; i < 7500; ++i) {
    json::Value item = json::Value::object({
        {"id", "evt" + std::to_string(i) + "_20250315T010000Z"},
        {"status", i == 7 ? "cancelled" : "confirmed"},
        {"summary", "팀 회의 " + std::to_string(i)},
        {"location", i % 3 == 0 ? "본사 3층 회의실" : ""},
        {"htmlLink", "https://www.google.com/calendar/event?eid=ZXZ0" + std::to_string(i)},
        {"start", json::Value::object({{"dateTime", "2025-03-15T10:00:00+09:00"}, {"timeZone", "Asia/Seoul"}})},
        {"end", json::Value::object({{"dateTime", "2025-03-15T11:00:00+09:00"}, {"timeZone", "Asia/Seoul"}})},
    });
    if (i % 10 == 0) item["recurringEventId"] = "evt" + std::to_string(i);
    if (i % 4 == 0) item["hangoutLink"] = "https://meet.google.com/abc-defg-hij";
    items.push_back(std::move(item));
  }
  return items;
}

void BM_MapAndStamp7500(benchmark::State& state) {
  const json::Array items = google_items();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = adapters::google_calendar::answer_text(items);
    auto stamped = adapters::calendar::stamp_answer(text);
    benchmark::DoNotOptimize(stamped);
    bytes = text.size();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MapAndStamp7500)->Unit(benchmark::kMillisecond);

// A router whose calendar cache holds the 7,500-event answer (filled once through a command that prints it).
struct CachedCalendar {
  CachedCalendar() {
    std::filesystem::path file = std::filesystem::temp_directory_path() / "tavrel-bench-calendar.json";
    std::ofstream(file) << adapters::google_calendar::answer_text(google_items());
    adapters::calendar::CalendarOptions o;
    o.env = [file](const std::string& name) -> std::optional<std::string> {
      if (name == "TAVREL_CALENDAR_CMD") return "cat " + file.string();
      return std::nullopt;
    };
    o.fresh_for = std::chrono::hours(1);
    adapters::http_api::ApiState state(std::make_shared<tavrel::async::SystemClock>());
    state.calendar = std::make_shared<adapters::calendar::CalendarService>(std::move(o));
    auto filled = async::block_on(io, state.calendar->list());
    answer_bytes = filled.size();
    std::filesystem::remove(file);
    service = adapters::http_api::build_router(std::move(state));
  }
  std::size_t get(const std::string& coding) {
    adapters::http::Request r;
    r.method = "GET";
    r.path = "/api/calendar";
    r.headers.add("host", "127.0.0.1:8788");
    r.headers.add("accept-encoding", coding);
    r.peer = "127.0.0.1";
    auto answer = async::block_on(io, service->serve(r));
    return answer.body.bytes().size();
  }
  boost::asio::io_context io;
  std::size_t answer_bytes = 0;
  std::shared_ptr<adapters::http::Service> service;
};

void BM_CachedListing(benchmark::State& state, const std::string& coding) {
  static CachedCalendar calendar;
  std::size_t sent = 0;
  for (auto _ : state) sent = calendar.get(coding);
  state.counters["answer_bytes"] = static_cast<double>(calendar.answer_bytes);
  state.counters["sent_bytes"] = static_cast<double>(sent);
  state.counters["per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_CachedListing, gzip, std::string("gzip"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CachedListing, zstd, std::string("zstd"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CachedListing, identity, std::string("identity"))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
