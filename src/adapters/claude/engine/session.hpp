#pragma once
// What the engine keeps per live `claude` process, and the tasks that serve one: the input writer, the output
// reader and the idle reaper. The process's error output is gathered by the child handle itself.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "adapters/claude/engine/reader.hpp"
#include "adapters/claude/engine/slot.hpp"
#include "app/ports/engine.hpp"
#include "support/async/channel.hpp"
#include "support/async/oneshot.hpp"
#include "support/async/process/process.hpp"

namespace tavrel::adapters::claude_cli_engine {

// The fixed delays of the engine; tests shorten them.
struct Timings {
  std::chrono::milliseconds reap_period{30'000};    // how often an idle process is looked at
  std::chrono::milliseconds idle_after{600'000};    // no activity for this long: the process goes down
  std::chrono::milliseconds park{3'000};            // how long a turn answered without output waits
  std::chrono::milliseconds opened_sink_wait{10'000};  // how long a self-opened turn waits for its sink
};

// A slot and the lock that guards it.
struct SharedSlot {
  std::mutex mu;
  Slot slot;
};

// Raised once, when the engine takes a process's entry out of the map to replace or release it; the reader
// then kills the process.
class KillSignal {
 public:
  void raise() { ch_.close(); }
  bool raised() const { return ch_.is_closed(); }
  // Completes once raised, with operation_aborted when cancelled first (an operation for a parallel group, whose
  // handler must carry an executor of its own).
  template <class Token>
  auto async_wait(Token&& token) {
    return ch_.async_closed(std::forward<Token>(token));
  }

 private:
  async::Channel<char> ch_{1};
};

using InputChannel = async::Channel<std::string>;
inline constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

// The sending side of a process's input: each text goes to standard input as one line. When the last holder
// lets go, the channel closes and the writer closes standard input once it has written what is buffered.
class InputSender {
 public:
  explicit InputSender(std::shared_ptr<InputChannel> ch) : ch_(std::move(ch)) {}
  ~InputSender() { ch_->close(); }
  InputSender(const InputSender&) = delete;
  InputSender& operator=(const InputSender&) = delete;
  // False once the writer has stopped (closed input, write error).
  bool send(std::string line) { return ch_->try_send(std::move(line)); }

 private:
  std::shared_ptr<InputChannel> ch_;
};

// One thread's live process in the session map.
struct SessionEntry {
  std::optional<std::string> model;   // the request's model the process was started with
  std::optional<std::string> effort;  // the request's effort the process was started with
  std::optional<std::filesystem::path> program;  // where the program was found at the start
  std::optional<std::string> account;  // none under the program's own login
  std::shared_ptr<InputSender> input;
  std::shared_ptr<SharedSlot> slot;
  std::shared_ptr<KillSignal> new_session;
  std::shared_ptr<async::Child> child;
  std::uint64_t slot_id = 0;
};

struct SessionMap {
  std::mutex mu;
  std::unordered_map<std::string, SessionEntry> entries;
};

using OpenedTurnChannel = async::Channel<app::OpenedTurn>;

// Everything the output reader of one process works with.
struct ReaderInputs {
  std::shared_ptr<async::Child> child;
  ReaderContext ctx;  // thread id, account, pool, resumed flag
  std::optional<std::chrono::milliseconds> stall;
  std::shared_ptr<SharedSlot> slot;
  std::shared_ptr<SessionMap> sessions;
  std::shared_ptr<OpenedTurnChannel> opened;
  std::uint64_t slot_id = 0;
  std::shared_ptr<KillSignal> kill;
  Timings timings;
  // The process's input (held by its session entry): a turn cut while it waited behind another is interrupted
  // once the program begins it.
  std::weak_ptr<InputSender> input;
};

// Writes each received text and "\n" to the child's input; closes the input when the channel closes or a write
// fails.
boost::asio::awaitable<void> write_stdin(std::shared_ptr<async::Child> child, std::shared_ptr<InputChannel> input);

// Reads the process's output until it ends, drives its turns to their outcomes, then finishes every turn
// still in hand and takes the slot out of the map.
boost::asio::awaitable<void> read_output(ReaderInputs in);

// Takes the process down once it has been idle (or its thread archived) and holds no turn.
boost::asio::awaitable<void> reap_idle(std::string thread_id, std::shared_ptr<SessionMap> sessions,
                                       std::shared_ptr<SharedSlot> slot, std::uint64_t slot_id, Timings timings);

// The error output as kept for a process: whole lines, each followed by "\n", until the kept text reaches
// 4000 bytes (so at most 4000 bytes plus one line).
std::string kept_error_output(std::string_view raw);
inline constexpr std::size_t error_output_keep = 4000;

// Whether the reader lets the next pieces gather in the pipe rather than wake for each: the program wrote `pieces`
// pieces over `span` (the last batch, the pause before it included). A program slower than one piece every 2 ms is
// read as it writes: a pause would save it few wake-ups and still hold its answer's end, or a tool call, back.
bool worth_pausing(std::chrono::steady_clock::duration span, std::size_t pieces);

// A turn's outcome sender over a one-shot channel.
OutcomeSender outcome_sender(async::OneshotSender<app::TurnOutcome> tx);

}  // namespace tavrel::adapters::claude_cli_engine
