#include "adapters/claude/engine/reader.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "adapters/claude/accounts.hpp"
#include "adapters/claude/engine/engine.hpp"
#include "support/core/log.hpp"
#include "support/core/text.hpp"
#include "support/core/uuid.hpp"

namespace tavrel::adapters::claude_cli_engine {
namespace {
constexpr std::string_view log_target = "tavrel_server::adapters::claude_cli_engine::reader";
}

std::string stall_text(std::chrono::milliseconds stall_limit) {
  return fmt::format("⚠️ {}초 동안 아무 출력이 없어서 멈췄어요. 같은 말을 다시 보내 주세요.", stall_limit.count() / 1000);
}

namespace reader {

bool session_lost_text(std::string_view text) {
  return text.find("No conversation found") != std::string_view::npos ||
         text.find("--resume requires a valid session ID") != std::string_view::npos;
}

bool is_auth_error(std::string_view input) {
  static constexpr std::array<std::string_view, 7> phrases = {
      "failed to authenticate", "oauth session expired", "oauth token has expired", "authentication_error",
      "invalid api key",        "not logged in",         "please run /login"};
  const std::string lower = text::to_lower(input);
  for (std::string_view p : phrases) {
    if (lower.find(p) != std::string::npos) return true;
  }
  return false;
}

app::TurnOutcome outcome_of_result(const ParsedLine& line, bool resumed, bool interrupted,
                                   const std::optional<std::string>& limit_text) {
  if (resumed && line.session_lost) return app::TurnOutcome::session_lost();
  if (!line.is_error) return app::TurnOutcome::answered();
  if (interrupted) return app::TurnOutcome::failed(std::string(stopped_text));
  if (limit_text) return app::TurnOutcome::failed("⚠️ " + std::string(text::trim(line.result_text)));
  if (is_auth_error(line.result_text)) return app::TurnOutcome::failed(std::string(login_text));
  return app::TurnOutcome::failed(std::string(result_error_text));
}

app::TurnOutcome failure_text(bool exited_cleanly, bool session_lost, std::string_view error_output) {
  if (session_lost) return app::TurnOutcome::session_lost();
  if (exited_cleanly) return app::TurnOutcome::failed(std::string(cut_before_end_text));
  std::string tail;
  std::string_view rest = error_output;
  for (int n = 0; n < 3 && !rest.empty(); ++n) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (n > 0) tail += " / ";
    tail += line;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  log::warn(log_target, "엔진이 답 없이 끝났다", {{"tail", tail}});
  return app::TurnOutcome::failed(std::string(no_answer_text));
}

void record_limit(const ReaderContext& ctx, Slot& slot, std::string_view limit) {
  slot.limit_text = std::string(text::trim(limit));
  if (ctx.pool) ctx.pool->mark_limited(ctx.account, slot.limit_reset.has_value(), slot.limit_reset.value_or(0));
}

bool has_turn(const Slot& slot) {
  return slot.current || slot.program_opening || slot.parked || !slot.queued.empty() || !slot.waiting.empty();
}

std::uint64_t add_turn(Slot& slot, TurnState turn, std::string line) {
  const std::uint64_t serial = ++slot.turn_serial;
  turn.set_line(serial, std::move(line));
  slot.waiting.push_back(std::move(turn));
  return serial;
}

std::optional<std::string> next_line(Slot& slot) {
  if (slot.current || slot.program_opening || !slot.queued.empty() || slot.waiting.empty()) return std::nullopt;
  slot.queued.push_back(std::move(slot.waiting.front()));
  slot.waiting.pop_front();
  return slot.queued.back().line();
}

std::string interrupt(Slot& slot) {
  PendingInterrupt kept;
  kept.request_id = new_uuid_v4();
  for (const TurnState& turn : slot.queued) {
    if (turn.serial() != 0) kept.unbegun.push_back(turn.serial());
  }
  std::string line = interrupt_line(kept.request_id);
  slot.interrupts.push_back(std::move(kept));
  while (slot.interrupts.size() > kept_interrupts) slot.interrupts.pop_front();
  return line;
}

void interrupt_answered(const ReaderContext& ctx, Slot& slot, const ParsedLine& line, Instant now) {
  if (!line.control_request_id) return;
  auto it = std::find_if(slot.interrupts.begin(), slot.interrupts.end(),
                         [&](const PendingInterrupt& p) { return p.request_id == *line.control_request_id; });
  if (it == slot.interrupts.end()) return;
  const PendingInterrupt answered = std::move(*it);
  slot.interrupts.erase(it);
  if (!line.still_queued) return;
  // Of the turns that were written and had not begun when the interrupt went in, the program keeps the newest
  // `still_queued` for turns of their own; it took the others into the turn it stopped.
  std::vector<std::size_t> unbegun;  // positions in the queue, oldest first
  for (std::size_t i = 0; i < slot.queued.size(); ++i) {
    const std::uint64_t serial = slot.queued[i].serial();
    if (std::find(answered.unbegun.begin(), answered.unbegun.end(), serial) != answered.unbegun.end())
      unbegun.push_back(i);
  }
  if (unbegun.size() <= *line.still_queued) return;
  const std::size_t taken = unbegun.size() - *line.still_queued;
  std::vector<TurnState> took;
  for (std::size_t n = taken; n-- > 0;) {
    const auto pos = slot.queued.begin() + static_cast<std::ptrdiff_t>(unbegun[n]);
    took.insert(took.begin(), std::move(*pos));
    slot.queued.erase(pos);
  }
  std::size_t resent = 0;
  for (auto t = took.rbegin(); t != took.rend(); ++t) {
    if (t->interrupted()) {
      t->finish(app::TurnOutcome::failed(std::string(stopped_text)), now);
    } else {
      slot.waiting.push_front(std::move(*t));
      ++resent;
    }
  }
  log::warn(log_target, "프로그램이 멈춘 턴에 함께 실은 말을 닫거나 다시 보낸다",
            {{"thread_item", ctx.thread_id}, {"taken", taken}, {"resent", resent}});
}

void finish_parked(Slot& slot, app::TurnOutcome outcome, Instant now) {
  if (!slot.parked) return;
  TurnState turn = std::move(*slot.parked);
  slot.parked.reset();
  turn.finish(std::move(outcome), now);
}

void note_rate_limit(Slot& slot, const ParsedLine& line) {
  if (line.rate_limit_reset) slot.limit_reset = line.rate_limit_reset;
}

void record_windows(const ReaderContext& ctx, const ParsedLine& line) {
  if (line.rate_limit_windows && ctx.pool) ctx.pool->record_usage(ctx.account, *line.rate_limit_windows);
}

Opening open_turn(Slot& slot, Instant now) {
  if (slot.current) return Opening::kept;
  if (!slot.queued.empty()) {
    TurnState next = std::move(slot.queued.front());
    slot.queued.pop_front();
    finish_parked(slot, app::TurnOutcome::answered(), now);
    slot.current.emplace(std::move(next));
    return Opening::took_queued;
  }
  if (slot.parked) {
    slot.current.emplace(std::move(*slot.parked));
    slot.parked.reset();
    return Opening::took_parked;
  }
  slot.program_opening = true;
  return Opening::opened_by_program;
}

void take_opened(Slot& slot, TurnState turn) {
  slot.program_opening = false;
  slot.current.emplace(std::move(turn));
}

std::optional<std::uint64_t> apply_line(const ReaderContext& ctx, Slot& slot, const ParsedLine& line, Instant now,
                                        bool more_waiting) {
  slot.last_activity = now;
  if (line.background_tasks) {
    // A background-task report changes the count and nothing else.
    slot.background_tasks = *line.background_tasks;
    return std::nullopt;
  }
  if (line.type == "control_response") {
    interrupt_answered(ctx, slot, line, now);
    return std::nullopt;
  }
  if (line.type == "system" && line.subtype == "init" && line.facts.session_id) {
    slot.session_id = line.facts.session_id;
  }

  std::optional<std::string> limit_text;
  if (line.type == "result" && line.is_error) {
    const bool skip = (slot.current && slot.current->interrupted()) || (ctx.resumed && line.session_lost);
    if (!skip && domain::claude_account::detect_limit(line.result_text)) {
      record_limit(ctx, slot, line.result_text);
      limit_text = line.result_text;
    }
  }

  if (slot.current) slot.current->on_line(line.facts, now, more_waiting);

  if (line.type != "result" || !slot.current) return std::nullopt;
  app::TurnOutcome outcome = outcome_of_result(line, ctx.resumed, slot.current->interrupted(), limit_text);
  if (outcome.is_answered() && !slot.current->saw_output()) {
    // Answered without output: the program may still continue this answer in a turn it opens by itself.
    finish_parked(slot, app::TurnOutcome::answered(), now);
    slot.parked.emplace(std::move(*slot.current));
    slot.current.reset();
    slot.park_counter += 1;
    slot.parked_number = slot.park_counter;
    return slot.parked_number;
  }
  TurnState turn = std::move(*slot.current);
  slot.current.reset();
  turn.finish(std::move(outcome), now);
  return std::nullopt;
}

void close_parked(Slot& slot, std::uint64_t number, Instant now) {
  if (slot.parked && slot.parked_number == number) finish_parked(slot, app::TurnOutcome::answered(), now);
}

std::vector<TurnState> end_of_process(const ReaderContext& ctx, Slot& slot, bool loop_failed,
                                      std::string_view error_output) {
  slot.ended = true;
  slot.program_opening = false;
  if (!loop_failed && !slot.limit_text && slot.current && domain::claude_account::detect_limit(error_output)) {
    record_limit(ctx, slot, error_output);
  }
  std::vector<TurnState> turns;
  if (slot.current) turns.push_back(std::move(*slot.current));
  slot.current.reset();
  if (slot.parked) turns.push_back(std::move(*slot.parked));
  slot.parked.reset();
  while (!slot.queued.empty()) {
    turns.push_back(std::move(slot.queued.front()));
    slot.queued.pop_front();
  }
  while (!slot.waiting.empty()) {
    turns.push_back(std::move(slot.waiting.front()));
    slot.waiting.pop_front();
  }
  slot.interrupts.clear();
  return turns;
}

void finish_remaining(std::vector<TurnState>& turns, const std::optional<std::string>& loop_failure,
                      bool exited_cleanly, bool session_lost, std::string_view error_output, Instant now) {
  for (TurnState& turn : turns) {
    turn.finish(loop_failure ? app::TurnOutcome::failed(*loop_failure)
                             : failure_text(exited_cleanly, session_lost, error_output),
                now);
  }
}

}  // namespace reader
}  // namespace tavrel::adapters::claude_cli_engine
