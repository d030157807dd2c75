// The tasks that serve one engine process: the input writer, the output reader and the idle reaper.
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapters/claude/engine/engine.hpp"
#include "adapters/claude/engine/session.hpp"
#include "support/async/spawned.hpp"
#include "support/async/task.hpp"
#include "support/core/log.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::claude_cli_engine {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view reader_target = "tavrel_server::adapters::claude_cli_engine::reader";
constexpr std::string_view engine_target = "tavrel_server::adapters::claude_cli_engine::engine";

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The value when it comes within the limit.
template <class T>
asio::awaitable<std::optional<T>> recv_within(async::OneshotReceiver<T>& rx, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, recv_error, value, sleep_error] =
      co_await asio::experimental::make_parallel_group(async::spawn_deferred(ex, rx.recv()),
                                                       async::spawn_deferred(ex, sleep_for(limit)))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)sleep_error;
  if (order[0] == 0 && !recv_error) co_return std::move(value);
  co_return std::nullopt;
}

asio::awaitable<app::TurnOutcome> await_outcome(std::shared_ptr<async::OneshotReceiver<app::TurnOutcome>> rx) {
  auto got = co_await rx->recv();
  co_return got ? std::move(*got) : app::TurnOutcome::failed(std::string(no_answer_text));
}

// What ended one wait of the reader.
struct Wake {
  enum class Kind { line, end, read_error, timeout, kill };
  Kind kind = Kind::end;
  std::string text;  // the line, or the read error
};

Wake from_read(Result<std::optional<std::string>> read) {
  if (!read) return {Wake::Kind::read_error, read.error().text};
  if (!*read) return {Wake::Kind::end, {}};
  return {Wake::Kind::line, std::move(**read)};
}

// The next line, the kill signal, or the end of the time-out, whichever comes first. A read cut short here is
// never taken up again: the reader kills the process after a kill signal or a time-out. The kill signal and the
// time-out are waited for as plain operations, not coroutines: the one that loses (nearly always both) then ends
// with an error code rather than an exception, which would be thrown and caught for each wait of the reader.
asio::awaitable<Wake> next_wake(async::Child& child, KillSignal& kill, std::optional<std::chrono::milliseconds> timeout) {
  // A line already read goes on at once: racing the kill signal and the time-out costs two waits and the
  // cancellation of the losers, for each line of a fast answer.
  if (!kill.raised()) {
    if (auto line = child.buffered_line()) co_return Wake{Wake::Kind::line, std::move(*line)};
  }
  auto ex = co_await asio::this_coro::executor;
  namespace exp = asio::experimental;
  // A wait that won with operation_aborted was cut short by the caller's own cancellation.
  const auto cancelled = [] { throw boost::system::system_error(asio::error::operation_aborted); };
  if (!timeout) {
    auto [order, read_error, read, kill_ec] =
        co_await exp::make_parallel_group(async::spawn_deferred(ex, child.read_line()),
                                          kill.async_wait(asio::bind_executor(ex, asio::deferred)))
            .async_wait(exp::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
      if (read_error) std::rethrow_exception(read_error);
      co_return from_read(std::move(read));
    }
    if (kill_ec) cancelled();
    co_return Wake{Wake::Kind::kill, {}};
  }
  asio::steady_timer timer(ex, *timeout);
  auto [order, read_error, read, kill_ec, sleep_ec] =
      co_await exp::make_parallel_group(async::spawn_deferred(ex, child.read_line()),
                                        kill.async_wait(asio::bind_executor(ex, asio::deferred)),
                                        timer.async_wait(asio::deferred))
          .async_wait(exp::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (read_error) std::rethrow_exception(read_error);
    co_return from_read(std::move(read));
  }
  if (order[0] == 1 ? static_cast<bool>(kill_ec) : static_cast<bool>(sleep_ec)) cancelled();
  co_return Wake{order[0] == 1 ? Wake::Kind::kill : Wake::Kind::timeout, {}};
}

// A read of at least this many bytes comes from a program that writes faster than its pieces are passed on: the
// reader then keeps reading rather than let the output pile up in the pipe and hold the program's writes up.
constexpr std::size_t busy_read = 32 * 1024;
// What one pause should let gather in the pipe, a good way below its 64 KiB: the next pause is sized from the rate
// the last one saw, so a steady stream fills the pipe to about this much and never holds the program's writes up.
constexpr std::size_t pause_fill = 20 * 1024;
// The bounds of a single pause. A line of another kind (a tool call, the answer's end) that comes during a pause
// waits for its end, and with it the pieces before it: the longest pause bounds how late the last piece of a fast
// program's answer goes on (a slow program is not paused for, see worth_pausing). Each pause costs a wake-up of the
// loop (a timer set twice, a wait, a read): at one piece a millisecond, with pauses of at most 8 ms a piece cost
// about 1.4 times the CPU it costs with 25 ms, with 16 ms about 1.15 times. The bound stays at half the piece window:
// what a line of another kind waits behind a pause stays below what a piece waits for the window anyway. The first
// pause is the shortest; the next ones are sized from what it gathered.
constexpr std::chrono::milliseconds shortest_pause{2};
constexpr std::chrono::milliseconds longest_pause{25};

// The length of the reader's next pause, learnt from the last one, and the program's pace since the last batch.
struct PausePace {
  Clock::duration next = shortest_pause;
  std::optional<Instant> since;  // when the last batch ended (the pause after it counts in the next one)
  std::size_t pieces = 0;        // pieces handled since then
};

// Everything read together has been handled. While a turn's text streams, the pieces that come before the window
// of the last passing-on closes wait in the turn anyway: rather than waking for each of them, the reader lets them
// gather in the pipe (a few milliseconds at a time, shorter for a program that writes fast, until the window
// closes) and takes them in one read. True when the pause gathered output: the pieces read next came within the
// window and wait, as they would have, for the first line after it. A pause that found nothing gathered nothing: the
// line that comes next (after the window, perhaps long after) is read as it comes and is not held for the one after
// it.
asio::awaitable<bool> end_of_batch(async::Child& child, SharedSlot& shared, bool after_piece, PausePace& pace) {
  if (!after_piece || child.last_read_size() >= busy_read) co_return false;
  // The pace over the last batch: slow, and the next piece is read as it comes.
  const Instant started = Clock::now();
  const std::optional<Instant> last = std::exchange(pace.since, started);
  const std::size_t pieces = std::exchange(pace.pieces, 0);
  if (!last || !worth_pausing(started - *last, pieces)) co_return false;
  std::optional<Instant> until;
  {
    std::lock_guard lock(shared.mu);
    const std::optional<TurnState>& turn = shared.slot.current;
    if (!turn || turn->interrupted()) co_return false;
    until = turn->window_end();
  }
  if (!until || *until <= started) co_return false;
  const Clock::duration length = std::min(*until - started, pace.next);
  const bool gathered = co_await child.pause_output(started + length);
  // The program's pace over this pause sizes the next one: about pause_fill bytes, within the bounds.
  const std::size_t got = gathered ? child.last_read_size() : 0;
  if (got == 0) {
    pace.next = longest_pause;
  } else {
    const double scaled = static_cast<double>(length.count()) * static_cast<double>(pause_fill) / static_cast<double>(got);
    pace.next = std::clamp(Clock::duration(static_cast<Clock::rep>(scaled)), Clock::duration(shortest_pause),
                           Clock::duration(longest_pause));
  }
  co_return gathered;
}

// The program started a turn by itself: ask the turn pipeline for a sink and make the turn current.
asio::awaitable<void> open_by_program(const ReaderInputs& in) {
  auto [sink_tx, sink_rx] = async::oneshot<std::shared_ptr<domain::TurnSink>>();
  auto [outcome_tx, outcome_rx] = async::oneshot<app::TurnOutcome>();
  auto reply = std::make_shared<async::OneshotSender<std::shared_ptr<domain::TurnSink>>>(std::move(sink_tx));
  auto outcome = std::make_shared<async::OneshotReceiver<app::TurnOutcome>>(std::move(outcome_rx));
  app::OpenedTurn opened{
      in.ctx.thread_id,
      [reply](std::shared_ptr<domain::TurnSink> sink) { reply->send(std::move(sink)); },
      [outcome]() { return await_outcome(outcome); },
  };
  reply.reset();
  outcome.reset();

  std::shared_ptr<domain::TurnSink> sink;
  if (in.opened->try_send(std::move(opened))) {
    if (auto got = co_await recv_within(sink_rx, in.timings.opened_sink_wait)) sink = std::move(*got);
  }
  if (!sink) sink = std::make_shared<domain::DiscardSink>();
  log::info(reader_target, "백그라운드 작업이 끝나 엔진이 스스로 턴을 열었다", {{"thread_item", in.ctx.thread_id}});

  std::lock_guard lock(in.slot->mu);
  reader::take_opened(in.slot->slot, TurnState(std::move(sink), outcome_sender(std::move(outcome_tx))));
}

asio::awaitable<void> close_parked_later(std::shared_ptr<SharedSlot> slot, std::uint64_t number,
                                         std::chrono::milliseconds delay) {
  co_await sleep_for(delay);
  std::lock_guard lock(slot->mu);
  reader::close_parked(slot->slot, number, Clock::now());
}

}  // namespace

OutcomeSender outcome_sender(async::OneshotSender<app::TurnOutcome> tx) {
  auto shared = std::make_shared<async::OneshotSender<app::TurnOutcome>>(std::move(tx));
  return [shared](app::TurnOutcome outcome) { shared->send(std::move(outcome)); };
}

bool worth_pausing(Clock::duration span, std::size_t pieces) {
  // Pieces further apart than this: a wake-up each costs little at that pace.
  constexpr std::chrono::milliseconds slow_piece_gap{2};
  return pieces > 0 && span < slow_piece_gap * static_cast<std::int64_t>(pieces);
}

std::string kept_error_output(std::string_view raw) {
  std::string kept;
  std::size_t pos = 0;
  while (pos < raw.size() && kept.size() < error_output_keep) {
    const std::size_t nl = raw.find('\n', pos);
    std::string_view line = raw.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    kept += line;
    kept += '\n';
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return kept;
}

asio::awaitable<void> write_stdin(std::shared_ptr<async::Child> child, std::shared_ptr<InputChannel> input) {
  for (;;) {
    auto text = co_await input->receive();
    if (!text) break;
    text->push_back('\n');
    if (!co_await child->write(std::move(*text))) break;
  }
  // Later sends fail, so the next turn learns that its line cannot reach the program.
  input->close();
  child->close_stdin();
}

asio::awaitable<void> read_output(ReaderInputs in) {
  async::Child& child = *in.child;
  SharedSlot& shared = *in.slot;
  const ReaderContext& ctx = in.ctx;
  std::optional<std::string> failure;
  bool after_piece = false;  // the last line handled was a text piece
  bool gathered = false;     // the lines buffered now came while the reader paused
  PausePace pace;

  for (;;) {
    if (!child.has_buffered_line()) gathered = co_await end_of_batch(child, shared, std::exchange(after_piece, false), pace);
    std::optional<std::chrono::milliseconds> timeout;
    if (in.stall) {
      std::lock_guard lock(shared.mu);
      if (reader::has_turn(shared.slot)) timeout = in.stall;
    }
    Wake wake = co_await next_wake(child, *in.kill, timeout);
    if (wake.kind == Wake::Kind::end) break;
    if (wake.kind == Wake::Kind::read_error) {
      log::warn(reader_target, "엔진 출력을 읽지 못했다", {{"error", wake.text}});
      failure = std::string(read_failed_text);
      break;
    }
    if (wake.kind == Wake::Kind::timeout) {
      failure = stall_text(*in.stall);
      break;
    }
    if (wake.kind == Wake::Kind::kill) {
      failure = std::string(new_session_text);
      break;
    }

    auto line = reader::read_line(wake.text);
    if (!line) continue;
    if (line->background_tasks) {
      std::lock_guard lock(shared.mu);
      reader::apply_line(ctx, shared.slot, *line, Clock::now());
      continue;
    }
    {
      std::lock_guard lock(shared.mu);
      reader::note_rate_limit(shared.slot, *line);
    }
    reader::record_windows(ctx, *line);
    if (line->type == "system" && line->subtype == "init" && line->facts.session_id) {
      reader::Opening opening;
      {
        std::lock_guard lock(shared.mu);
        opening = reader::open_turn(shared.slot, Clock::now());
        // The turn was cut before it began; only now can the program be told to stop it, so that it does not run
        // to its end ahead of the turns after it.
        if (opening == reader::Opening::took_queued && shared.slot.current && shared.slot.current->interrupted()) {
          if (auto input = in.input.lock()) input->send(reader::interrupt(shared.slot));
        }
      }
      if (opening == reader::Opening::opened_by_program) co_await open_by_program(in);
    }
    std::optional<std::uint64_t> parked;
    {
      std::lock_guard lock(shared.mu);
      parked = reader::apply_line(ctx, shared.slot, *line, Clock::now(), gathered || child.has_buffered_line());
      // A turn that has ended (or a line the program took into it) lets the next waiting line go in.
      if (auto next = reader::next_line(shared.slot)) {
        if (auto input = in.input.lock()) input->send(std::move(*next));
      }
    }
    after_piece = line->facts.text_piece.has_value();
    if (after_piece) ++pace.pieces;
    if (parked) {
      // (The executor is fetched in a statement of its own: g++ 12 mishandles temporaries that share a
      // full-expression with a co_await.)
      auto ex = co_await asio::this_coro::executor;
      async::Task::spawn(
          ex,
          [slot = in.slot, number = *parked, delay = in.timings.park]() { return close_parked_later(slot, number, delay); },
          "engine parked turn");
    }
  }

  if (failure) child.kill();
  const async::ExitStatus status = co_await child.wait();
  const std::string error_output(text::trim(kept_error_output(child.stderr_head())));
  const bool session_lost = ctx.resumed && reader::session_lost_text(error_output);

  std::vector<TurnState> turns;
  {
    std::lock_guard lock(shared.mu);
    turns = reader::end_of_process(ctx, shared.slot, failure.has_value(), error_output);
  }
  reader::finish_remaining(turns, failure, status.success(), session_lost, error_output, Clock::now());

  std::optional<SessionEntry> gone;
  {
    std::lock_guard lock(in.sessions->mu);
    auto it = in.sessions->entries.find(ctx.thread_id);
    if (it != in.sessions->entries.end() && it->second.slot_id == in.slot_id) {
      gone = std::move(it->second);
      in.sessions->entries.erase(it);
    }
  }
}

asio::awaitable<void> reap_idle(std::string thread_id, std::shared_ptr<SessionMap> sessions,
                                std::shared_ptr<SharedSlot> slot, std::uint64_t slot_id, Timings timings) {
  for (;;) {
    co_await sleep_for(timings.reap_period);
    {
      std::lock_guard lock(slot->mu);
      const Slot& s = slot->slot;
      if (s.ended) co_return;
      const bool idle = s.archived || Clock::now() - s.last_activity >= timings.idle_after;
      const bool busy = reader::has_turn(s) || s.background_tasks > 0;
      if (busy || !idle) continue;
    }
    std::optional<SessionEntry> gone;
    {
      std::lock_guard lock(sessions->mu);
      auto it = sessions->entries.find(thread_id);
      if (it != sessions->entries.end() && it->second.slot_id == slot_id) {
        gone = std::move(it->second);
        sessions->entries.erase(it);
      }
    }
    if (gone) log::info(engine_target, "조용한 엔진 프로세스를 내린다", {{"thread_item", thread_id}});
    co_return;
  }
}

}  // namespace tavrel::adapters::claude_cli_engine
