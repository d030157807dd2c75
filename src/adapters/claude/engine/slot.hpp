#pragma once
// The state one `claude` process shares with its output reader: the turns in hand and what the program
// reported. Every operation here runs with the slot's lock held by the caller.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ports/engine.hpp"
#include "domain/chat/message.hpp"
#include "domain/chat/turn_sink.hpp"

namespace tavrel::adapters::claude_cli_engine {

using Instant = std::chrono::steady_clock::time_point;

// Text pieces that arrive within this long of the last passing-on wait for the next one.
inline constexpr std::chrono::nanoseconds piece_window{50'000'000};

// Sends a turn's outcome to whoever waits for it; quietly does nothing when nobody waits any more.
using OutcomeSender = std::function<void(app::TurnOutcome)>;

// One thing a line carries into a turn's answer, in content order.
struct LineItem {
  enum class Kind { text_block, tool_line };
  Kind kind = Kind::text_block;
  std::string text;
  bool operator==(const LineItem&) const = default;
};

// What one output line means for the turn it belongs to.
struct LineFacts {
  std::optional<std::string> text_piece;  // a top-level streamed text piece (never empty)
  bool stop_hook = false;                 // a top-level "Stop hook feedback:" message
  std::optional<std::string> session_id;  // system/init
  std::optional<std::string> model;       // system/init
  std::optional<std::int64_t> context_tokens;  // a top-level assistant line, above 0
  std::optional<domain::Usage> usage;          // a result line
  std::vector<LineItem> items;                 // text blocks and tool lines of a top-level line
};

// The per-turn record: turns lines into TurnSink calls.
class TurnState {
 public:
  TurnState(std::shared_ptr<domain::TurnSink> sink, OutcomeSender outcome)
      : outcome_(std::move(outcome)), sink_(std::move(sink)) {}

  // `more_waiting`: further lines were read together with this one and come next; a text piece then waits for the
  // last of them, so that pieces read at once are passed on at once.
  void on_line(const LineFacts& line, Instant now, bool more_waiting = false);
  // Passes the pending pieces on.
  void flush(Instant now);
  // Flushes, then sends the outcome; a second finish sends nothing.
  void finish(app::TurnOutcome outcome, Instant now);

  // From now on no text of the turn is passed on (the program was asked to stop it).
  void set_interrupted() { interrupted_ = true; }
  bool interrupted() const { return interrupted_; }
  bool saw_output() const { return saw_output_; }
  bool holding() const { return held_.has_value(); }
  // When the window of the last passing-on closes (none before the first): text pieces that arrive before then wait.
  std::optional<Instant> window_end() const {
    if (!last_flush_) return std::nullopt;
    return *last_flush_ + std::chrono::duration_cast<Instant::duration>(piece_window);
  }
  // Drops the outcome sender: the waiter sees the turn end without an outcome.
  void drop_outcome() { outcome_ = nullptr; }
  bool has_outcome() const { return static_cast<bool>(outcome_); }
  // The user line the engine writes for the turn, under the slot's number for it (none for a turn the program
  // opened by itself).
  void set_line(std::uint64_t serial, std::string line) {
    serial_ = serial;
    line_ = std::move(line);
  }
  std::uint64_t serial() const { return serial_; }
  const std::string& line() const { return line_; }

 private:
  void sink_facts(const LineFacts& line);
  void emit(const std::string& text);
  void text_block(const std::string& block);
  void tool_line(const std::string& line);

  OutcomeSender outcome_;
  std::string unmatched_;  // streamed pieces not yet matched by a final block
  std::string pending_;    // pieces not yet passed on
  std::optional<std::string> held_;  // output held back after a Stop-hook message
  bool held_from_ = true;            // ends_with_newline_ when holding began
  std::optional<Instant> last_flush_;
  std::shared_ptr<domain::TurnSink> sink_;
  bool ends_with_newline_ = true;
  bool interrupted_ = false;
  bool saw_output_ = false;
  std::uint64_t serial_ = 0;
  std::string line_;
};

// An interrupt written to the program and not answered yet: its request id, and the turns whose lines had gone in
// then without their turn having begun.
struct PendingInterrupt {
  std::string request_id;
  std::vector<std::uint64_t> unbegun;
};
// Interrupts kept for their answers; an older one past this many is forgotten (a program that does not answer).
inline constexpr std::size_t kept_interrupts = 16;

// The shared state of one process.
struct Slot {
  std::optional<std::int64_t> limit_reset;  // Unix seconds of a rejected rate-limit event on this process
  std::optional<TurnState> current;         // the turn the output belongs to now
  std::uint64_t parked_number = 0;
  std::optional<TurnState> parked;  // answered without output, held for a while
  std::deque<TurnState> queued;     // user line written, output not begun
  // User line not written yet. The oldest goes in once the program holds no turn of ours (none current, none
  // written and not begun): a line written while a turn runs is taken by the program into that turn, and would
  // never have a turn of its own.
  std::deque<TurnState> waiting;
  // The program has begun a turn by itself that is not current yet (the turn pipeline is giving it a sink): a line
  // written now would be taken into that turn.
  bool program_opening = false;
  std::uint64_t turn_serial = 0;  // the number of the last turn the engine sent
  std::deque<PendingInterrupt> interrupts;  // oldest first
  std::optional<std::string> session_id;
  std::optional<std::string> limit_text;  // trimmed text of a usage-limit failure
  Instant last_activity{};
  std::uint64_t park_counter = 0;
  std::size_t background_tasks = 0;
  bool ended = false;
  bool archived = false;
};

}  // namespace tavrel::adapters::claude_cli_engine
