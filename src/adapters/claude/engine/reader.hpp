#pragma once
// Reading the output of one `claude` process: which turn a line belongs to, what it changes in the slot, and
// how each turn ends. The process I/O loop drives these; each runs with the slot lock held by the caller
// unless it says otherwise.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/claude/engine/slot.hpp"
#include "app/ports/engine.hpp"
#include "domain/usage/claude_account.hpp"
#include "support/core/json/json.hpp"

namespace tavrel::adapters {
class ClaudeAccounts;
}

namespace tavrel::adapters::claude_cli_engine {

// Failure texts of a turn.
inline constexpr std::string_view stopped_text = "🛑 답을 멈췄어요.";
inline constexpr std::string_view read_failed_text = "⚠️ 답을 끝까지 읽지 못했어요. 같은 말을 다시 보내 주세요.";
inline constexpr std::string_view new_session_text = "⚠️ 새 세션을 열려고 앞선 답을 멈췄어요.";
inline constexpr std::string_view cut_before_end_text = "⚠️ 답을 마치기 전에 끊겼어요. 같은 말을 다시 보내 주세요.";
inline constexpr std::string_view no_answer_text = "⚠️ 답을 받지 못하고 끝났어요. 같은 말을 다시 보내 주세요.";
inline constexpr std::string_view result_error_text = "⚠️ 답을 만들다 오류가 나서 멈췄어요. 같은 말을 다시 보내 주세요.";
inline constexpr std::string_view login_text =
    "⚠️ 허브 PC 의 Claude Code 로그인이 풀렸어요. 허브 PC 에서 터미널을 열고 `claude` 를 한 번 실행해 다시 "
    "로그인한 뒤 이 말을 다시 보내 주세요.";
// "⚠️ {}초 동안 아무 출력이 없어서 멈췄어요. 같은 말을 다시 보내 주세요." with the stall limit in whole seconds.
std::string stall_text(std::chrono::milliseconds stall_limit);

// One output line, parsed once; everything the reader and the turn look at.
struct ParsedLine {
  std::string type;     // "type", empty when missing or not text
  std::string subtype;  // "subtype", likewise
  bool is_error = false;  // "is_error" is the JSON value true
  // system/background_tasks_changed: the length of "tasks" (0 when not a list).
  std::optional<std::size_t> background_tasks;
  LineFacts facts;  // what the turn sees
  // result lines:
  std::string result_text;    // "result", then "\n" + each text of "errors"
  bool session_lost = false;  // "result" or an "errors" text names a lost session
  // rate_limit_event lines:
  std::optional<std::int64_t> rate_limit_reset;  // resetsAt of a rejected event, Unix seconds
  std::optional<std::vector<domain::UsageWindow>> rate_limit_windows;
  // control_response lines: the request id it answers, and how many user messages the program still keeps
  // queued for turns of their own ("still_queued"), when it says.
  std::optional<std::string> control_request_id;
  std::optional<std::size_t> still_queued;
};

// What the reader knows of its process.
struct ReaderContext {
  std::string thread_id;
  std::optional<std::string> account;     // none under the program's own login
  std::shared_ptr<ClaudeAccounts> pool;   // optional
  bool resumed = false;                   // started with --resume
};

namespace reader {

// ---- single facts of a parsed line; none when the line is of another kind or the field is missing ----

// system/init: "session_id" when it is text.
std::optional<std::string> session_id(const json::Value& line);
// system/init: "model" when it is text.
std::optional<std::string> model(const json::Value& line);
// A top-level assistant line: the four token counts of "/message/usage" added, when above 0.
std::optional<std::int64_t> context_tokens(const json::Value& line);
// A result line: its usage, when input plus output is above 0.
std::optional<domain::Usage> result_usage(const json::Value& line);
// A result line: "result", then "\n" and each text of "errors".
std::optional<std::string> result_text(const json::Value& line);
// A result line: false only when "is_error" is true.
std::optional<bool> result_ok(const json::Value& line);
// A result line whose "result" or an "errors" text names a lost session.
bool session_lost(const json::Value& line);
// A rejected rate-limit event: its reset time in Unix seconds.
std::optional<std::int64_t> rate_limit_reset(const json::Value& line);
// A rate-limit event: its usage windows (per unified window, else the event's own figures).
std::optional<std::vector<domain::UsageWindow>> rate_limit_windows(const json::Value& line);
// One window from an object with "utilization" and "resetsAt"; none when utilization is not a number.
std::optional<domain::UsageWindow> usage_window(std::string name, const json::Value& window);

// Everything the reader and the turn need of a line, read once.
ParsedLine parse_line(const json::Value& line);
// One line of output text; none when it is not JSON (blank lines included).
std::optional<ParsedLine> read_line(std::string_view text);

// ---- decisions ----

// True when the text names a lost session ("No conversation found", "--resume requires a valid session ID").
bool session_lost_text(std::string_view text);
// True when the text reports a failed login.
bool is_auth_error(std::string_view text);

// The outcome of a result line for the current turn; `limit_text` is what limit detection found on this line.
app::TurnOutcome outcome_of_result(const ParsedLine& line, bool resumed, bool interrupted,
                                   const std::optional<std::string>& limit_text);

// The outcome of a turn the process left without a result (logs WARN "엔진이 답 없이 끝났다" on an unclean end).
app::TurnOutcome failure_text(bool exited_cleanly, bool session_lost, std::string_view error_output);

// Records a usage limit in the slot and rests the process's account.
void record_limit(const ReaderContext& ctx, Slot& slot, std::string_view text);

// True when the slot holds a current, queued, waiting or parked turn, or one the program is opening.
bool has_turn(const Slot& slot);

// ---- what goes to the program ----

// Enters a turn the engine sends with its user line; it waits until the program may be given the line. Its number.
std::uint64_t add_turn(Slot& slot, TurnState turn, std::string line);
// The user line that may go to the program now: while it holds no turn of ours (none current, none written and
// not begun), the oldest waiting turn counts as written and its line is given; none otherwise.
std::optional<std::string> next_line(Slot& slot);
// An interrupt line for the program, kept with the turns written and not begun until its answer comes.
std::string interrupt(Slot& slot);
// A control_response to a kept interrupt. When it tells how many user messages the program still keeps queued,
// the turns written before the interrupt and not begun beyond that many (the oldest) were taken into the stopped
// turn and get no turn of their own: a cut one is closed, any other is sent again (it waits as a new turn would).
void interrupt_answered(const ReaderContext& ctx, Slot& slot, const ParsedLine& line, Instant now);
// Finishes the parked turn, if any, with the outcome.
void finish_parked(Slot& slot, app::TurnOutcome outcome, Instant now);

// Before the turn is chosen: keeps the reset time of a rejected rate-limit event.
void note_rate_limit(Slot& slot, const ParsedLine& line);
// Hands reported usage windows to the pool. Runs without the slot lock.
void record_windows(const ReaderContext& ctx, const ParsedLine& line);

// How a system/init line found the slot.
enum class Opening {
  kept,           // a turn was current already
  took_queued,    // the oldest queued turn became current (a parked turn was finished as answered)
  took_parked,    // the parked turn became current again
  opened_by_program,  // nothing in hand: the program started a turn by itself
};
// After `opened_by_program` the slot counts the program's turn as begun, though it is not current until
// `take_opened` gives it its sink: no user line goes in meanwhile.
Opening open_turn(Slot& slot, Instant now);
// Makes the turn the program opened by itself current.
void take_opened(Slot& slot, TurnState turn);

// The rest of handling a line, under the slot lock. A background-task report only sets the count and the last
// activity. Any other line: last activity, the session id of an init line (`opened`
// tells that the line opened or kept a turn), limit detection, the current turn's line, the end of a turn at a
// result line. Returns the park number when the current turn was parked. `more_waiting` as for TurnState::on_line.
std::optional<std::uint64_t> apply_line(const ReaderContext& ctx, Slot& slot, const ParsedLine& line, Instant now,
                                        bool more_waiting = false);

// A parked turn whose number still matches is finished as answered (the body of the delayed close).
void close_parked(Slot& slot, std::uint64_t number, Instant now);

// After the process ended: sets ended, notices a limit in the error output, and takes out every turn in hand
// (current, parked, then queued and waiting, oldest first) for the caller to finish outside the lock.
std::vector<TurnState> end_of_process(const ReaderContext& ctx, Slot& slot, bool loop_failed,
                                      std::string_view error_output);

// Finishes the turns left at the end of the process: with the loop's failure text when one was set, else each
// with failure_text.
void finish_remaining(std::vector<TurnState>& turns, const std::optional<std::string>& loop_failure,
                      bool exited_cleanly, bool session_lost, std::string_view error_output, Instant now);

}  // namespace reader
}  // namespace tavrel::adapters::claude_cli_engine
