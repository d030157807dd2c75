#pragma once
// Plays stream-JSON output lines through the reader's steps the way the process loop runs them, with a clock
// that moves a fixed step per line.
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "adapters/claude/engine/reader.hpp"
#include "adapters/engines/recording_sink.hpp"

namespace tavrel::testing {

using adapters::claude_cli_engine::Instant;
using adapters::claude_cli_engine::ParsedLine;
using adapters::claude_cli_engine::ReaderContext;
using adapters::claude_cli_engine::Slot;
using adapters::claude_cli_engine::TurnState;
namespace reader = adapters::claude_cli_engine::reader;

inline std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

inline std::string fixture(const std::string& name) {
  return std::string(TAVREL_TEST_FIXTURES) + "/claude-stream/" + name;
}

// One turn's sink and outcomes.
struct TurnProbe {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<std::vector<app::TurnOutcome>> outcomes = std::make_shared<std::vector<app::TurnOutcome>>();
  TurnState make() const {
    return TurnState(sink, [o = outcomes](app::TurnOutcome x) { o->push_back(std::move(x)); });
  }
  std::optional<app::TurnOutcome> outcome() const {
    if (outcomes->empty()) return std::nullopt;
    return outcomes->back();
  }
};

struct StreamPlayer {
  ReaderContext ctx{"thread-1", std::nullopt, nullptr, false};
  Slot slot;
  Instant now{};
  std::chrono::milliseconds step{10};
  std::vector<TurnProbe> opened;  // turns the program opened by itself
  std::vector<std::uint64_t> parks;
  std::size_t unreadable = 0;

  void queue(const TurnProbe& probe) { slot.queued.push_back(probe.make()); }

  void feed(std::string_view text) {
    now += step;
    auto line = reader::read_line(text);
    if (!line) {
      ++unreadable;
      return;
    }
    reader::note_rate_limit(slot, *line);
    reader::record_windows(ctx, *line);
    if (line->type == "system" && line->subtype == "init" && line->facts.session_id) {
      if (reader::open_turn(slot, now) == reader::Opening::opened_by_program) {
        opened.emplace_back();
        reader::take_opened(slot, opened.back().make());
      }
    }
    if (auto park = reader::apply_line(ctx, slot, *line, now)) parks.push_back(*park);
  }
  void feed_all(const std::vector<std::string>& lines) {
    for (const auto& l : lines) feed(l);
  }
  // The delayed close of the last parked turn.
  void close_parked() {
    if (!parks.empty()) reader::close_parked(slot, parks.back(), now);
  }
};

}  // namespace tavrel::testing
