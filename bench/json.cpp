// Reading and writing a 1 MB document of message records with the hub's JSON layer, against Boost.JSON
// parsing and serialising the same bytes. Prints the two ratios at the end (above 1.0x: ours is faster).
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/core/json/record.hpp"

namespace bench {

enum class Author { user, agent, system };
enum class Delivery { streaming, done, failed };

struct Usage {
  std::int64_t input = 0;
  std::int64_t cached = 0;
  std::int64_t output = 0;
  std::optional<std::int64_t> cost_micros;
  std::optional<std::int64_t> tool_turns;
};

struct Turn {
  std::int64_t elapsed_ms = 0;
  std::optional<std::int64_t> context_tokens;
  std::optional<std::uint8_t> context_pct;
  std::optional<Usage> usage;
};

struct Message {
  std::string id;
  std::string thread_id;
  Author author = Author::user;
  std::string text;
  Delivery delivery = Delivery::done;
  std::int64_t created_at_ms = 0;
  std::vector<std::string> attachments;
  std::optional<Turn> turn;
};

struct Page {
  std::vector<Message> messages;
};

}  // namespace bench

namespace json = tavrel::json;

template <>
struct tavrel::json::Describe<bench::Author> {
  static constexpr std::string_view name = "Author";
  static constexpr std::string_view words[] = {"user", "agent", "system"};
};
template <>
struct tavrel::json::Describe<bench::Delivery> {
  static constexpr std::string_view name = "Delivery";
  static constexpr std::string_view words[] = {"streaming", "done", "failed"};
};
template <>
struct tavrel::json::Describe<bench::Usage> {
  static constexpr std::string_view name = "Usage";
  static constexpr auto fields = std::tuple{
      json::field("input", &bench::Usage::input),
      json::field("cached", &bench::Usage::cached),
      json::field("output", &bench::Usage::output),
      json::field("cost_micros", &bench::Usage::cost_micros, json::omit_empty),
      json::field("tool_turns", &bench::Usage::tool_turns, json::omit_empty),
  };
};
template <>
struct tavrel::json::Describe<bench::Turn> {
  static constexpr std::string_view name = "Turn";
  static constexpr auto fields = std::tuple{
      json::field("elapsed_ms", &bench::Turn::elapsed_ms),
      json::field("context_tokens", &bench::Turn::context_tokens, json::omit_empty),
      json::field("context_pct", &bench::Turn::context_pct, json::omit_empty),
      json::field("usage", &bench::Turn::usage, json::omit_empty),
  };
};
template <>
struct tavrel::json::Describe<bench::Message> {
  static constexpr std::string_view name = "Message";
  static constexpr auto fields = std::tuple{
      json::field("id", &bench::Message::id),
      json::field("thread_id", &bench::Message::thread_id),
      json::field("author", &bench::Message::author),
      json::field("text", &bench::Message::text),
      json::field("delivery", &bench::Message::delivery),
      json::field("created_at_ms", &bench::Message::created_at_ms),
      json::field("attachments", &bench::Message::attachments),
      json::field("turn", &bench::Message::turn, json::omit_empty),
  };
};
template <>
struct tavrel::json::Describe<bench::Page> {
  static constexpr std::string_view name = "Page";
  static constexpr auto fields = std::tuple{json::field("messages", &bench::Page::messages)};
};

namespace {

const std::string& document_fast() {
  static const std::string doc = [] {
    bench::Page page;
    const char* texts[] = {
        "오늘 회의 자료를 정리해 줘. 첫째, 지난주 결정 사항; 둘째, 남은 일.",
        "Here is the summary you asked for:\n- item one\n- item \"two\"\n- item three\tdone",
        "짧은 답",
        "The build failed at step 3 (link): undefined reference to `foo::bar()`. Retrying with -j1 fixed it.",
    };
    const std::int64_t t = 1700000000000;
    std::size_t size = 0;
    for (int i = 0; size < 1000000; ++i) {
      bench::Message m;
      m.id = "018f3a6c-5b2e-7c1d-9e4f-" + std::to_string(100000000000 + i);
      m.thread_id = "018f3a6c-0000-7000-8000-00000000" + std::to_string(1000 + i % 50);
      m.author = i % 2 == 0 ? bench::Author::user : bench::Author::agent;
      m.text = texts[i % 4];
      m.delivery = bench::Delivery::done;
      m.created_at_ms = t + static_cast<std::int64_t>(i) * 1375;
      if (i % 5 == 0) m.attachments = {"018f3a6c-aaaa-7000-8000-000000000001"};
      if (i % 2 == 1) {
        bench::Turn turn;
        turn.elapsed_ms = 4200 + i;
        turn.context_tokens = 81234;
        turn.context_pct = 40;
        turn.usage = bench::Usage{12000 + i, 9000, 640, 21345, 3};
        m.turn = turn;
      }
      size += json::to_json_text(m).size() + 1;
      page.messages.push_back(std::move(m));
    }
    return json::to_json_text(page);
  }();
  return doc;
}

void BM_ReadRecords(benchmark::State& state) {
  const std::string& doc = document_fast();
  for (auto _ : state) {
    auto page = json::from_json_text<bench::Page>(doc);
    if (!page) state.SkipWithError(page.error().text().c_str());
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_BoostParse(benchmark::State& state) {
  const std::string& doc = document_fast();
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_WriteRecords(benchmark::State& state) {
  const std::string& doc = document_fast();
  const auto page = json::from_json_text<bench::Page>(doc);
  for (auto _ : state) {
    std::string out = json::to_json_text(*page);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_BoostSerialize(benchmark::State& state) {
  const std::string& doc = document_fast();
  const boost::json::value v = boost::json::parse(doc);
  for (auto _ : state) {
    std::string out = boost::json::serialize(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

BENCHMARK(BM_ReadRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostSerialize)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's time per iteration to print the ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // One time per benchmark: the plain run, or the median when runs are repeated.
    for (const auto& r : runs) {
      if (r.aggregate_name.empty() || r.aggregate_name == "median") {
        times_[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [&](const char* ours, const char* theirs) {
      auto a = times_.find(ours);
      auto b = times_.find(theirs);
      if (a == times_.end() || b == times_.end() || a->second <= 0) return;
      std::printf("%s vs %s: %.2fx\n", ours, theirs, b->second / a->second);
    };
    std::printf("document: %zu bytes\n", document_fast().size());
    ratio("BM_ReadRecords", "BM_BoostParse");
    ratio("BM_WriteRecords", "BM_BoostSerialize");
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
