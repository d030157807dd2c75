// The turn once it is open: the turn lock, the running-turn table and the turn's tasks (`spawn_turn_tasks`: the
// session key, the answer's pieces and the finish, which waits for the engine, closes the answer and hands the
// thread's queue on); the runner's rules in `app::turn_runner`.
#include "app/chat/turn_runner.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "app/chat/service.hpp"
#include "app/chat/side_models.hpp"
#include "domain/chat/event.hpp"
#include "domain/chat/history.hpp"
#include "domain/chat/notice.hpp"
#include "domain/chat/slash_command.hpp"
#include "domain/chat/thread.hpp"
#include "domain/transcript/tool_line.hpp"
#include "domain/chat/turn.hpp"
#include "support/core/log.hpp"
#include "support/core/text.hpp"
#include "support/async/oneshot.hpp"
#include "support/core/uuid.hpp"

namespace tavrel::app {

namespace {
// The log target of the whole turn path: the opening (turn_opening.cpp), the runner, the recorder and the engine
// listener.
constexpr std::string_view kTarget = "tavrel_server::app::send_turn";

// a × b, saturating at the largest value.
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

}  // namespace

// ============================================================================================
// The runner's rules
// ============================================================================================

namespace turn_runner {

void check_rollover(std::optional<std::uint64_t> compact_window, std::uint8_t rollover_pct,
                    const recording::TurnReport& report, const recording::KeyChannel::Sender& keys,
                    const std::string& thread_id) {
  if (rollover_pct == 0 || !report.context_tokens || *report.context_tokens <= 0) return;
  std::uint64_t window = 0;
  if (compact_window) {
    window = *compact_window;
  } else {
    if (!report.model) return;
    auto w = domain::turn::context_window(*report.model);
    if (!w.known) return;
    window = w.tokens;
  }
  if (window == 0) return;
  const auto count = static_cast<std::uint64_t>(*report.context_tokens);
  if (mul_sat(count, 100) >= mul_sat(window, rollover_pct)) {
    log::info(kTarget, "맥락이 창을 넘겨 열쇠를 버린다",
              {{"thread_item", thread_id}, {"ctx", static_cast<long long>(*report.context_tokens)}});
    keys.send(recording::KeyClear{});
  }
}

asio::awaitable<std::string> load_history(std::shared_ptr<ThreadStore> threads,
                                          std::shared_ptr<MessageStore> messages, std::string thread_id,
                                          std::string prompt) {
  std::optional<std::string> digest;
  auto d = co_await threads->digest(thread_id);
  if (!d) {
    log::warn(kTarget, "갈래 요지를 읽지 못했다", {{"error", d.error().text}});
  } else {
    digest = std::move(*d);
  }
  auto page = co_await messages->page(thread_id, std::nullopt, kHistoryWindow);
  if (!page) {
    log::warn(kTarget, "지난 대화를 읽지 못했다", {{"error", page.error().text}});
    co_return prompt;
  }
  std::optional<std::string_view> dv;
  if (digest) dv = *digest;
  auto preamble = domain::history::build_preamble(dv, *page);
  if (!preamble) co_return prompt;
  co_return join_preamble(*preamble, prompt);
}

std::string join_preamble(std::string_view preamble, std::string_view message) {
  if (is_slash_command(message)) {
    std::string out(message);
    out += "\n\n";
    out += text::trim_end(preamble);
    return out;
  }
  std::string out(preamble);
  out += message;
  return out;
}

bool is_slash_command(std::string_view t) { return domain::is_slash_command(t); }

bool is_clear_command(std::string_view t) { return text::iequals_ascii(text::trim(t), "/clear"); }

domain::Message agent_opening(std::string thread_id, std::int64_t now_ms) {
  domain::Message m;
  m.id = new_id();
  m.thread_id = std::move(thread_id);
  m.author = domain::Author::agent;
  m.delivery = domain::Delivery::streaming;
  m.created_at_ms = now_ms;
  return m;
}

}  // namespace turn_runner

// ============================================================================================
// Turn lock, running-turn table, spawn and finish
// ============================================================================================

std::shared_ptr<async::AsyncMutex> ChatService::thread_lock(const std::string& thread_id) {
  std::lock_guard lk(turn_locks_mu_);
  std::erase_if(turn_locks_, [](const auto& kv) { return kv.second.use_count() == 1; });
  auto& slot = turn_locks_[thread_id];
  if (!slot) slot = std::make_shared<async::AsyncMutex>();
  return slot;
}

void ChatService::end_running_turn(const std::string& thread_id, const std::string& message_id) {
  std::lock_guard lk(running_mu_);
  auto it = running_turns_.find(thread_id);
  if (it != running_turns_.end() && it->second.message_id == message_id) running_turns_.erase(it);
}

bool ChatService::begin_close(const std::string& thread_id, const std::string& message_id) {
  std::lock_guard lk(running_mu_);
  auto it = running_turns_.find(thread_id);
  if (it == running_turns_.end() || it->second.message_id != message_id) return false;
  it->second.closing = true;
  return true;
}

namespace {

// The finish task of one running turn and everything it owns: it waits for the engine's result (once more on
// a fresh session when the engine lost the old one before anything streamed), ends the session-key and piece
// tasks, closes the answer and hands the thread's queue on.
struct TurnFinish {
  std::optional<std::uint64_t> compact_window;
  std::uint8_t rollover_pct = 100;
  std::string thread_id;
  std::string message_id;
  std::string prompt;
  TurnSource source;
  std::shared_ptr<recording::TurnRecorder> recorder;
  std::shared_ptr<Engine> engine;
  recording::ChunkChannel::Sender chunks;
  recording::KeyChannel::Sender keys;
  async::Task piece_task;
  async::Task key_task;
  std::shared_ptr<ThreadStore> threads;
  std::shared_ptr<MessageStore> messages;
  std::shared_ptr<AnswerCloses> closes;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<EventBus> bus;
  std::weak_ptr<ChatService> weak;
  std::shared_ptr<async::OneshotReceiver<bool>> start;
  std::int64_t started_ms = 0;
  SideModels side;
  asio::any_io_executor executor;
};

// An engine error is an internal fault: it ends the turn like a failure, with the error's text.
TurnOutcome outcome_of(Result<TurnOutcome> r) {
  if (r) return std::move(*r);
  return TurnOutcome::failed(r.error().text);
}

asio::awaitable<TurnOutcome> obtain_result(TurnFinish& in) {
  if (auto* run = std::get_if<TurnSourceRun>(&in.source)) {
    TurnOutcome r = outcome_of(co_await in.engine->run(run->request, in.recorder));
    if (!r.is_session_lost()) co_return r;
    const bool nothing_streamed = in.recorder->text_empty();
    in.keys.send(recording::KeyClear{});
    if (!nothing_streamed) co_return r;
    log::info(kTarget, "세션이 사라져 새로 잇는다", {{"thread_item", run->request.thread_id}});
    TurnRequest retry = run->request;
    retry.resume.reset();
    retry.prompt =
        co_await turn_runner::load_history(in.threads, in.messages, run->request.thread_id, run->request.prompt);
    co_return outcome_of(co_await in.engine->run(std::move(retry), in.recorder));
  }
  auto& opened = std::get<TurnSourceAttach>(in.source).opened;
  if (opened.reply) opened.reply(in.recorder);
  if (!opened.outcome) co_return TurnOutcome::failed(std::string(notice::kNoResult));
  co_return co_await opened.outcome();
}

asio::awaitable<void> finish_turn(TurnFinish in) {
  (void)co_await in.start->recv();
  const TurnOutcome result = co_await obtain_result(in);

  const bool ok = result.is_answered();
  std::optional<std::string> notice_text;
  if (result.kind() == TurnOutcome::Kind::failed) notice_text = result.text();
  if (result.is_session_lost()) notice_text = std::string(notice::kSessionLost);

  const recording::TurnReport report = in.recorder->report();
  turn_runner::check_rollover(in.compact_window, in.rollover_pct, report, in.keys, in.thread_id);

  // From here on the thread's session key is final for this turn.
  in.keys.send(recording::KeyStop{});
  in.keys.reset();
  (void)co_await in.key_task.join();

  domain::Turn turn;
  const auto elapsed = in.clock->now_ms() - in.started_ms;
  turn.elapsed_ms = elapsed > 0 ? elapsed : 0;
  if (report.context_tokens && *report.context_tokens > 0) turn.context_tokens = report.context_tokens;
  if (report.context_tokens && report.model && *report.context_tokens > 0) {
    auto w = domain::turn::context_window(*report.model);
    if (w.known && w.tokens > 0) {
      const auto pct = mul_sat(static_cast<std::uint64_t>(*report.context_tokens), 100) / w.tokens;
      turn.context_pct = static_cast<std::uint8_t>(std::min<std::uint64_t>(pct, 100));
    }
  }
  turn.usage = report.usage;

  in.chunks.send(recording::ChunkEnd{});
  in.chunks.reset();
  (void)co_await in.piece_task.join();

  const std::string streamed = in.recorder->text();
  const std::string answer = domain::strip_tool_lines(streamed);
  const std::string preview = ok ? domain::thread::answer_preview(answer) : notice_text.value_or(std::string());
  // From the claim on, the turn is over: a stop or a newer message arriving now finds nothing to cut, so live
  // clients hear one end, the one stored. A turn cut before the claim is closed by its cut.
  if (auto svc = in.weak.lock(); svc && !svc->begin_close(in.thread_id, in.message_id)) co_return;

  // Live clients learn of the end at once; a close the store refuses waits and is written once it answers.
  AnswerClose close;
  close.thread_id = in.thread_id;
  close.message_id = in.message_id;
  close.end = ok ? StreamEnd::done : StreamEnd::failed;
  close.tail = notice_text;
  close.turn = turn;
  close.thread = ThreadAfter{ok ? domain::ThreadState::idle : domain::ThreadState::failed, preview, in.clock->now_ms()};
  close.shown = streamed;
  // The suggestions start as soon as the end is told, before the thread's new state.
  if (ok && !in.prompt.empty())
    close.on_told = [ex = in.executor, suggester = in.side.suggester, bus = in.bus, tid = in.thread_id,
                     mid = in.message_id, prompt = in.prompt, answer] {
      side_models::suggest(ex, suggester, bus, tid, mid, prompt, answer);
    };
  (void)co_await in.closes->close(std::move(close));

  if (ok) {
    side_models::recap(in.executor, in.side.recapper, in.threads, in.bus, in.thread_id, answer);
    side_models::retitle_after_answer(in.executor, in.side.titler, in.threads, in.bus, in.thread_id, in.prompt,
                                      answer);
  }

  if (auto svc = in.weak.lock()) {
    svc->end_running_turn(in.thread_id, in.message_id);
    async::Task::spawn(
        in.executor,
        [](std::shared_ptr<ChatService> s, std::string t) -> asio::awaitable<void> {
          co_await s->resume_queue(std::move(t));
        }(std::move(svc), in.thread_id),
        "queue resume");
  }
}

}  // namespace

void ChatService::spawn_turn_tasks(std::string thread_id, std::string message_id, std::string prompt,
                                   TurnSource source) {
  const std::int64_t started_ms = clock_->now_ms();

  auto [key_tx, key_rx] = recording::KeyChannel::make(executor_);
  async::Task key_task = async::Task::spawn(
      executor_, recording::store_session_key(thread_id, std::move(key_rx), thread_store_), "session key");

  auto [chunk_tx, chunk_rx] = recording::ChunkChannel::make(executor_);
  auto sleeper = [clock = clock_](std::int64_t ms) { return clock->sleep_ms(ms); };
  async::Task piece_task = async::Task::spawn(
      executor_,
      recording::persist_chunks(message_id, std::move(chunk_rx), message_store_, timings_.store_retry_ms, sleeper),
      "answer pieces");

  auto recorder = std::make_shared<recording::TurnRecorder>(thread_id, message_id, chunk_tx, bus_, key_tx,
                                                          message_store_);

  TurnFinish in;
  in.compact_window = compact_window_;
  in.rollover_pct = rollover_pct_;
  in.thread_id = thread_id;
  in.message_id = message_id;
  in.prompt = std::move(prompt);
  in.source = std::move(source);
  in.recorder = recorder;
  in.engine = engine_;
  in.chunks = chunk_tx;
  in.keys = key_tx;
  in.piece_task = piece_task;
  in.key_task = key_task;
  in.threads = thread_store_;
  in.messages = message_store_;
  in.closes = closes_;
  in.clock = clock_;
  in.bus = bus_;
  in.weak = weak_self_;
  auto [start_tx, start_rx] = async::oneshot<bool>();
  in.start = std::make_shared<async::OneshotReceiver<bool>>(std::move(start_rx));
  in.started_ms = started_ms;
  in.side = side_;
  in.executor = executor_;
  // Only the recorder and the finish task hold senders from here on.
  chunk_tx.reset();
  key_tx.reset();

  async::Task finish = async::Task::spawn(executor_, finish_turn(std::move(in)), "turn finish");
  {
    std::lock_guard lk(running_mu_);
    running_turns_[thread_id] = RunningTurn{message_id, finish, started_ms, std::move(recorder)};
  }
  start_tx.send(true);
}

}  // namespace tavrel::app
