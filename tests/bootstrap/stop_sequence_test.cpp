#include "bootstrap/stop_sequence.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/run_coro.hpp"

namespace tavrel::bootstrap {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::LogCapture;

// A clock that moves only when a fake part says that it took time.
struct FakeClock {
  std::chrono::steady_clock::time_point at{};
  StopNow now() {
    return [this] { return at; };
  }
};

// The HTTP server as the stop sees it: notes the limit it was stopped within; each look at whether it has ended
// takes `look` of the clock, and it has ended from its `ends_at_look`th look on (never when 0).
struct FakeServer final : StopServer {
  FakeServer(std::vector<std::string>& journal, FakeClock& clock, std::size_t streams, int ends_at_look,
             milliseconds look)
      : journal(journal), clock(clock), streams(streams), ends_at_look(ends_at_look), look(look) {}
  std::size_t open_event_streams() const override { return streams; }
  asio::awaitable<void> stop(milliseconds limit) override {
    journal.push_back("server stops within " + std::to_string(limit.count()));
    co_return;
  }
  bool ended() const override {
    clock.at += look;
    ++looks;
    return ends_at_look > 0 && looks >= ends_at_look;
  }
  std::vector<std::string>& journal;
  FakeClock& clock;
  std::size_t streams;
  int ends_at_look;
  milliseconds look;
  mutable int looks = 0;
};

// The parts of an assembled hub, each noting in `journal` what the stop asked of it: the drain cuts `cut`
// answers, the stream roll has `behind` streams still open at its limit.
StopParts fake_parts(std::vector<std::string>& journal, std::size_t cut, std::size_t behind) {
  StopParts parts;
  parts.drain = [&journal, cut](std::uint64_t grace_ms) -> asio::awaitable<std::size_t> {
    journal.push_back("drain within " + std::to_string(grace_ms));
    co_return cut;
  };
  parts.end_terminals = [&journal] { journal.push_back("terminals end"); };
  parts.close_streams = [&journal] { journal.push_back("bus closes the streams"); };
  parts.streams_ended_within = [&journal, behind](milliseconds limit) -> asio::awaitable<std::size_t> {
    journal.push_back("roll waits " + std::to_string(limit.count()));
    co_return behind;
  };
  parts.stop_host = [&journal] { journal.push_back("host keepers stop"); };
  parts.stop_relay = [&journal]() -> asio::awaitable<void> {
    journal.push_back("relay removals stop");
    co_return;
  };
  return parts;
}

// The stop takes its steps in order with what the start has built: the drain alone before the services are
// assembled, no streams or server before the hub serves; each waiting step is handed its bound, and what each
// found is logged as it was before the steps had a sequence of their own.
TEST(HubStop, TakesItsStepsInOrderWithWhatTheStartBuilt) {
  struct Case {
    std::string name;
    bool assembled;
    bool serving;
    std::size_t cut;
    std::size_t behind;
    std::size_t open_streams;
    std::vector<std::string> steps;
    std::vector<std::string> logged;
    std::vector<std::string> not_logged;
  };
  const std::string all_ended = "잃은 답 없이 내려간다";
  const std::string cut_line = "유예 안에 못 끝낸 답을 끊고 사유를 남겼다";
  const std::string behind_line = "마지막 이벤트를 다 받지 못한 흐름을 끊는다";
  const std::string left_open = "열린 SSE 연결은 두고 내려간다";
  // Every step of a serving hub, with the bounds the stop hands in.
  const std::vector<std::string> serving = {"drain within 5000", "terminals end", "bus closes the streams",
                                            "roll waits 2000", "server stops within 3000", "host keepers stop",
                                            "relay removals stop"};
  const std::vector<Case> cases = {
      {"stopped before the services were assembled", false, false, 0, 0, 0, {}, {all_ended},
       {cut_line, behind_line, left_open}},
      {"stopped while the hub started", true, false, 2, 0, 0,
       {"drain within 5000", "terminals end", "host keepers stop", "relay removals stop"}, {cut_line + " thread=2"},
       {all_ended, behind_line, left_open}},
      {"stopped while serving, everything ended in time", true, true, 0, 0, 0, serving, {all_ended},
       {cut_line, behind_line, left_open}},
      {"stopped while serving, with cut answers and slow readers", true, true, 1, 3, 4, serving,
       {cut_line + " thread=1", behind_line + " stream=3", left_open}, {all_ended}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    std::vector<std::string> journal;
    FakeClock clock;
    StopParts parts = c.assembled ? fake_parts(journal, c.cut, c.behind) : StopParts{};
    if (c.serving) parts.server = std::make_shared<FakeServer>(journal, clock, c.open_streams, 1, 1ms);
    testing::run_coro(stop_hub(std::move(parts), 5000, {}, clock.now()));
    EXPECT_EQ(journal, c.steps);
    EXPECT_EQ(logs.count("종료 신호를 받았다 — 달리는 답을 기다린다 grace_ms=5000"), 1u);
    for (const auto& line : c.logged) EXPECT_EQ(logs.count(line), 1u) << line;
    for (const auto& line : c.not_logged) EXPECT_EQ(logs.count(line), 0u) << line;
    EXPECT_EQ(logs.count("종료가 정한 시간을 넘겼다"), 0u);
  }
}

// The server's step waits, after the stop, for the server's task and connections to end, and no longer than its
// bound from when the step began: a server that never ends is left at the bound, not before.
TEST(HubStop, TheServerIsWaitedForUntilItEndsOrItsBoundPassed) {
  struct Case {
    std::string name;
    int ends_at_look;
    int looks;
    milliseconds took;
  };
  const std::vector<Case> cases = {
      {"ends at once", 1, 1, 500ms},
      {"ends at the third look", 3, 3, 1500ms},
      {"never ends", 0, 6, 3000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> journal;
    FakeClock clock;
    StopParts parts = fake_parts(journal, 0, 0);
    auto server = std::make_shared<FakeServer>(journal, clock, 0, c.ends_at_look, 500ms);
    parts.server = server;
    const StopSequence::Report report = testing::run_coro(stop_hub(std::move(parts), 5000, {}, clock.now()));
    EXPECT_EQ(server->looks, c.looks);
    ASSERT_EQ(report.steps.size(), 6u);
    EXPECT_EQ(report.steps[3].name, "http server");
    EXPECT_EQ(report.steps[3].bound, kServerStopLimit);
    EXPECT_EQ(report.steps[3].took, c.took);
    EXPECT_FALSE(report.overran());
  }
}

// Steps run one after another in the order they were added, each handed its bound; the report has what each took
// by the stop's clock against its bound, and the bounds add up to the total. A step past its bound is noted; only a
// whole past its total is logged, naming the steps that ran past theirs.
TEST(StopSequence, RunsItsStepsInOrderAndCountsTheirTimeInOneTotal) {
  struct Step {
    std::string name;
    milliseconds bound;
    milliseconds takes;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    bool overran;
    std::string warned;  // the steps the WARN names; none when empty
  };
  const std::vector<Case> cases = {
      {"each within its bound", {{"a", 100ms, 100ms}, {"b", 0ms, 0ms}, {"c", 50ms, 10ms}}, false, ""},
      {"one past its bound, the whole within", {{"a", 100ms, 20ms}, {"b", 50ms, 120ms}, {"c", 50ms, 0ms}}, false, ""},
      {"the whole past its total", {{"a", 100ms, 150ms}, {"b", 0ms, 0ms}, {"c", 50ms, 60ms}}, true, "a, c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    FakeClock clock;
    std::vector<std::string> ran;
    StopSequence sequence;
    milliseconds total{0};
    for (const auto& step : c.steps) {
      total += step.bound;
      sequence.then(step.name, step.bound, [&ran, &clock, step](milliseconds bound) -> asio::awaitable<void> {
        ran.push_back(step.name + " within " + std::to_string(bound.count()));
        clock.at += step.takes;
        co_return;
      });
    }
    EXPECT_EQ(sequence.total(), total);
    const StopSequence::Report report = testing::run_coro(sequence.run(clock.now()));
    std::vector<std::string> expected_ran;
    milliseconds took{0};
    for (const auto& step : c.steps) {
      expected_ran.push_back(step.name + " within " + std::to_string(step.bound.count()));
      took += step.takes;
    }
    EXPECT_EQ(ran, expected_ran);
    EXPECT_EQ(report.total, total);
    EXPECT_EQ(report.took, took);
    EXPECT_EQ(report.overran(), c.overran);
    ASSERT_EQ(report.steps.size(), c.steps.size());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(report.steps[i].name, c.steps[i].name);
      EXPECT_EQ(report.steps[i].took, c.steps[i].takes);
      EXPECT_EQ(report.steps[i].overran(), c.steps[i].takes > c.steps[i].bound) << c.steps[i].name;
    }
    EXPECT_EQ(logs.count("종료가 정한 시간을 넘겼다"), c.warned.empty() ? 0u : 1u);
    if (!c.warned.empty()) {
      EXPECT_EQ(logs.count("steps=\"" + c.warned + "\""), 1u) << logs.lines().back();
    }
  }
}

// The hub's stop is bounded by its steps' bounds added up: the grace, the streams' end and the server's stop.
TEST(HubStop, ItsTotalIsTheGraceAndTheBoundsOfTheStepsAfterIt) {
  std::vector<std::string> journal;
  FakeClock clock;
  StopParts parts = fake_parts(journal, 0, 0);
  parts.server = std::make_shared<FakeServer>(journal, clock, 0, 1, 1ms);
  EXPECT_EQ(hub_stop_sequence(parts, 5000).total(), 5000ms + kStreamEndLimit + kServerStopLimit);
  EXPECT_EQ(hub_stop_sequence(parts, 5000, StopBounds{10ms, 20ms}).total(), 5030ms);
  parts.server = nullptr;
  EXPECT_EQ(hub_stop_sequence(parts, 5000).total(), 5000ms);
}

}  // namespace
}  // namespace tavrel::bootstrap
