// Closing answers that did not finish: a stop, a newer message, a deleted thread, a shutdown, or a process
// that died while it streamed; and picking the work up again after a restart.
#include "app/chat/cancel_turn.hpp"

#include <algorithm>

#include <limits>
#include <utility>

#include "app/chat/turn_recorder.hpp"
#include "domain/chat/event.hpp"
#include "domain/chat/thread.hpp"
#include "domain/transcript/tool_line.hpp"
#include "support/core/log.hpp"

namespace tavrel::app {

namespace {
constexpr std::string_view kTarget = "tavrel_server::app::cancel_turn";

bool starts_with_marker(const std::string& text) {
  return text.size() >= notice::kAutoResumeMarker.size() &&
         std::string_view(text).substr(0, notice::kAutoResumeMarker.size()) == notice::kAutoResumeMarker;
}

// The state an ended answer left its thread in, read back from the stored answer: idle with the answer's preview
// when it ended well; else failed with the notice its close appended (its last paragraph). None for one that still
// streams.
std::optional<ThreadAfter> ended_state(const domain::Message& answer, std::int64_t now_ms) {
  if (answer.delivery == domain::Delivery::streaming) return std::nullopt;
  if (answer.delivery == domain::Delivery::done)
    return ThreadAfter{domain::ThreadState::idle, domain::thread::answer_preview(domain::strip_tool_lines(answer.text)),
                       now_ms};
  const std::size_t tail = answer.text.rfind("\n\n");
  const std::string_view notice =
      tail == std::string::npos ? std::string_view(answer.text) : std::string_view(answer.text).substr(tail + 2);
  return ThreadAfter{domain::ThreadState::failed, std::string(notice), now_ms};
}

}  // namespace

namespace cancel_turn {

asio::awaitable<void> close_answer(std::shared_ptr<AnswerCloses> closes, std::shared_ptr<Clock> clock,
                                   std::string thread_id, std::string message_id, std::string reason,
                                   std::int64_t started_ms, StreamEnd end, CutThread thread, std::string shown) {
  const std::int64_t now = clock->now_ms();
  domain::Turn turn;
  turn.elapsed_ms = now - started_ms >= 1 ? now - started_ms : 0;
  AnswerClose close;
  close.thread_id = std::move(thread_id);
  close.message_id = std::move(message_id);
  close.end = end;
  close.turn = turn;
  if (thread == CutThread::failed) close.thread = ThreadAfter{domain::ThreadState::failed, reason, now};
  close.tail = std::move(reason);
  close.shown = std::move(shown);
  (void)co_await closes->close(std::move(close));
}

}  // namespace cancel_turn

ClosingPorts ChatService::closing_ports() const { return ClosingPorts{message_store_, thread_store_, bus_, clock_}; }

std::optional<RunningTurn> ChatService::take_running_turn(const std::string& thread_id) {
  std::optional<RunningTurn> entry;
  {
    std::lock_guard lk(running_mu_);
    auto it = running_turns_.find(thread_id);
    if (it == running_turns_.end() || it->second.closing) return std::nullopt;
    entry = std::move(it->second);
    running_turns_.erase(it);
  }
  if (entry->task.finished()) return std::nullopt;  // it ended by itself; its finish closed it
  // What the cut's close shows is all the answer ever streams: a piece the engine sends before it hears the
  // interrupt is neither told nor stored after that close.
  if (entry->recorder) entry->recorder->seal();
  // The abort goes first: the engine's interrupt wakes the finish task with "no answer", and that wake-up must
  // find the task already aborted, or it would close the answer with that notice instead of the caller's.
  entry->task.abort();
  engine_->interrupt(thread_id);
  return entry;
}

bool ChatService::is_closing(const std::string& thread_id) const {
  std::lock_guard lk(running_mu_);
  auto it = running_turns_.find(thread_id);
  return it != running_turns_.end() && it->second.closing;
}

namespace {
std::string shown_by(const RunningTurn& turn) { return turn.recorder ? turn.recorder->text() : std::string(); }
}  // namespace

std::optional<async::Task> ChatService::cancel_turn(const std::string& thread_id, std::string reason, StreamEnd end,
                                                    CutThread thread) {
  auto entry = take_running_turn(thread_id);
  if (!entry) return std::nullopt;
  return async::Task::spawn(executor_,
                            cancel_turn::close_answer(closes_, clock_, thread_id, entry->message_id, std::move(reason),
                                                      entry->started_ms, end, thread, shown_by(*entry)),
                            "closing answer");
}

asio::awaitable<bool> ChatService::cut_turn(std::string thread_id, std::string reason) {
  auto entry = take_running_turn(thread_id);
  if (!entry) co_return false;
  co_await cancel_turn::close_answer(closes_, clock_, thread_id, entry->message_id, std::move(reason),
                                     entry->started_ms, StreamEnd::cut, CutThread::failed, shown_by(*entry));
  co_return true;
}

asio::awaitable<StopOutcome> ChatService::stop_request(std::string thread_id) {
  const bool cancelled = co_await cancel(thread_id);
  const bool restarting = is_shutting_down();
  log::info(kTarget, "중단 요청", {{"thread_item", thread_id}, {"cancelled", cancelled}, {"restarting", restarting}});
  co_return StopOutcome{cancelled, restarting};
}

asio::awaitable<bool> ChatService::cancel(std::string thread_id) {
  auto closing = cancel_turn(thread_id, std::string(notice::kUserStop));
  // An answer whose close has begun has ended: there is nothing left to stop.
  if (!closing && is_closing(thread_id)) co_return false;
  if (!closing) {
    // No turn in the table, but one may be starting right now (its answer is already stored as streaming).
    // The turn start holds the thread's lock until the turn is in the table: look again under that lock,
    // so a starting answer is stopped as a stop, not closed as a leftover of a dead process.
    auto lock = thread_lock(thread_id);
    auto guard = co_await lock->lock();
    closing = cancel_turn(thread_id, std::string(notice::kUserStop));
    if (!closing && is_closing(thread_id)) co_return false;
    // An answer that ended while the store was away: its close waits, and the stop is recorded with it.
    if (!closing && co_await closes_->stop_waiting(thread_id, std::string(notice::kUserStop))) co_return true;
    if (!closing) co_return co_await close_interrupted(std::move(thread_id), std::string(notice::kRestart),
                                                       StreamEnd::stopped);
  }
  if (auto self = weak_self_.lock()) {
    async::Task::spawn(
        executor_,
        [](std::shared_ptr<ChatService> s, async::Task h, std::string t) -> asio::awaitable<void> {
          co_await s->resume_after_cancel(std::move(h), std::move(t));
        }(std::move(self), *closing, thread_id),
        "resume after stop");
  }
  // The stop is told once its close is stored (or, with the store refusing, waits among the closes as any close
  // does): a stop answered is one the next start finds stopped, never one it resumes. The close is a task of its
  // own; a caller that stops waiting here leaves it running.
  (void)co_await closing->join();
  co_return true;
}

asio::awaitable<void> ChatService::resume_after_cancel(async::Task closing, std::string thread_id) {
  (void)co_await closing.join();
  co_await resume_queue(std::move(thread_id));
}

std::vector<std::string> ChatService::running_threads() const {
  std::vector<std::string> out;
  std::lock_guard lk(running_mu_);
  for (const auto& [id, turn] : running_turns_)
    if (!turn.task.finished()) out.push_back(id);
  return out;
}

ChatService::Opening ChatService::begin_opening() {
  std::lock_guard lk(running_mu_);
  if (openings_closed_) return Opening{};
  ++openings_;
  return Opening{this};
}

void ChatService::end_opening() {
  std::lock_guard lk(running_mu_);
  --openings_;
}

std::size_t ChatService::close_openings() {
  std::lock_guard lk(running_mu_);
  openings_closed_ = true;
  return openings_;
}

asio::awaitable<Result<std::vector<std::string>>> ChatService::queued_threads() {
  co_return co_await queue_store_->threads_with_queue();
}

asio::awaitable<bool> ChatService::close_interrupted(std::string thread_id, std::string notice_text, StreamEnd end) {
  auto thread = co_await thread_store_->get(thread_id);
  if (!thread || !*thread) co_return false;
  const bool running = (*thread)->state == domain::ThreadState::running;
  std::vector<domain::Message> streaming;
  // The newest answer, none when a message of the user's came after it (a turn that was being opened then).
  std::optional<domain::Message> newest_answer;
  if (auto page = co_await message_store_->page(thread_id, std::nullopt, kRecoveryWindow)) {
    for (auto& m : *page) {
      if (m.author == domain::Author::agent) newest_answer = m;
      if (m.author == domain::Author::user) newest_answer.reset();
      if (m.delivery == domain::Delivery::streaming) streaming.push_back(std::move(m));
    }
  }
  // The thread is judged by its newest answer: ended, with nothing of the user's after it, the thread takes the state
  // that end gave (an older answer left streaming changes nothing there); streaming, or a message of the user's
  // after it that got no answer, the thread fails with the notice.
  const std::optional<ThreadAfter> ended =
      newest_answer ? ended_state(*newest_answer, clock_->now_ms()) : std::nullopt;
  const ThreadAfter after = ended ? *ended : ThreadAfter{domain::ThreadState::failed, notice_text, clock_->now_ms()};
  // The answers close as any other: live clients hear the notice and the end, and a close the store refuses waits
  // (reads show it closed) until the store takes it. The last one sets the thread's state.
  for (std::size_t i = 0; i < streaming.size(); ++i) {
    AnswerClose close;
    close.thread_id = thread_id;
    close.message_id = streaming[i].id;
    close.end = end;
    close.tail = notice_text;
    // What a client reading the thread now sees of the answer, so that the notice it hears joins that text.
    close.shown = std::move(streaming[i].text);
    if (i + 1 == streaming.size()) close.thread = after;
    (void)co_await closes_->close(std::move(close));
  }
  if (!streaming.empty()) co_return true;
  // A thread that is not running is closed only for an answer it had left streaming.
  if (!running) co_return false;
  // Running with its newest answer ended and nothing of the user's after it: only the thread's write of that end was
  // lost (the store took the answer's close and refused, or lost in a crash, the thread's). Nothing was cut: the
  // thread takes the state that end gave. A message of the user's after it got no answer: the restart notice.
  auto touched = co_await thread_store_->touch(thread_id, after.state, after.preview, after.at_ms);
  if (!touched || !*touched) co_return false;
  bus_->publish(domain::ChatEvent{domain::chat_event::ThreadUpdated{**touched}});
  if (ended) log::info(kTarget, "끝난 답의 갈래 상태를 답에 맞췄다", {{"thread_item", thread_id}});
  co_return !ended;
}

asio::awaitable<std::vector<std::string>> ChatService::interrupted_threads() {
  // The threads left running, and every thread with an answer left streaming (whatever its state).
  std::vector<std::string> ids;
  if (auto list = co_await thread_store_->list_recent(kScanLimit)) {
    for (const auto& t : *list)
      if (t.state == domain::ThreadState::running) ids.push_back(t.id);
  }
  if (auto streaming = co_await message_store_->threads_streaming()) {
    for (auto& id : *streaming)
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
  std::vector<std::string> closed;
  std::size_t waiting = 0;
  for (const auto& id : ids) {
    // What a crash left streaming was cut by it: the next step resumes it.
    const bool was_closed = co_await close_interrupted(id, std::string(notice::kRestart), StreamEnd::cut);
    if (!was_closed) continue;
    closed.push_back(id);
    if (closes_->waiting(id)) ++waiting;
  }
  if (waiting > 0)
    log::warn(kTarget, "지난 실행에서 끊긴 답을 아직 닫지 못했다 — 저장소가 받으면 닫는다", {{"thread", waiting}});
  co_return closed;
}

asio::awaitable<std::vector<std::string>> ChatService::cut_threads() {
  auto cut = co_await message_store_->threads_cut(clock_->now_ms() - kAutoResumeMaxAgeMs);
  if (!cut) {
    log::warn(kTarget, "끊긴 갈래를 찾지 못했다", {{"error", cut.error().text}});
    co_return std::vector<std::string>{};
  }
  co_return std::move(*cut);
}

asio::awaitable<void> ChatService::leave_cuts(std::vector<std::string> ids) {
  co_await settle_cuts(std::move(ids), clock_->now_ms());
}

asio::awaitable<void> ChatService::settle_cuts(std::vector<std::string> ids, std::int64_t before_ms) {
  if (ids.empty()) co_return;
  // The answers this start opens (the resumes) begin at or after `before_ms` and stay as they end.
  if (auto settled = co_await message_store_->settle_cuts(std::move(ids), before_ms); !settled)
    log::warn(kTarget, "끊긴 갈래를 처리했다고 적지 못했다", {{"error", settled.error().text}});
}

asio::awaitable<std::size_t> ChatService::auto_resume(std::vector<std::string> ids, std::int64_t max_age_ms) {
  const std::int64_t now = clock_->now_ms();
  // Resumed or skipped, each cut is handled by this start: a later start, crashed or not, does not offer it again.
  // Only a resume the send refused is left to be offered again.
  std::vector<std::string> handled = ids;
  std::size_t count = 0;
  for (const auto& id : ids) {
    auto thread = co_await thread_store_->get(id);
    if (!thread || !*thread) continue;
    auto page = co_await message_store_->page(id, std::nullopt, kRecoveryWindow);
    if (!page) continue;
    const domain::Message* last_user = nullptr;
    const domain::Message* before_user = nullptr;
    for (const auto& m : *page) {
      if (m.author != domain::Author::user) continue;
      before_user = last_user;
      last_user = &m;
    }
    const std::int64_t t = last_user ? last_user->created_at_ms : (*thread)->updated_at_ms;
    if (now - t > max_age_ms) continue;
    if (is_running(id)) continue;
    auto queue = co_await queue_store_->list(id);
    if (queue && !queue->empty()) continue;
    if (last_user && before_user && starts_with_marker(last_user->text) && starts_with_marker(before_user->text)) {
      log::warn(kTarget, "자동 이어 보내기가 두 번 연속 끊겼다 — 건너뛴다", {{"thread", id}});
      continue;
    }
    SendRequest req;
    req.thread_id = id;
    req.text = std::string(notice::kAutoResumePrompt);
    req.queue = true;
    auto sent = co_await send(std::move(req));
    if (!sent) {
      // Not handled: a later start offers it again.
      log::warn(kTarget, "자동 이어 보내기 실패", {{"thread", id}, {"error", sent.error().text}});
      std::erase(handled, id);
      continue;
    }
    ++count;
  }
  co_await settle_cuts(std::move(handled), now);
  co_return count;
}

asio::awaitable<std::size_t> ChatService::drain(std::uint64_t grace_ms) {
  shutting_down_.store(true);
  std::int64_t deadline = grace_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                              ? std::numeric_limits<std::int64_t>::max()
                              : static_cast<std::int64_t>(grace_ms);
  bool reduced = false;
  const std::int64_t start = clock_->now_ms();
  // Closes that wait for the store are tried at once, whatever the grace: a store back since their last try
  // takes them now, and only what it still refuses is left to the next start.
  if (closes_->waiting()) co_await closes_->flush_all();
  for (;;) {
    if (running_threads().empty() && engine_->background_tasks() == 0 && !closes_->waiting()) break;
    const std::int64_t elapsed = clock_->now_ms() - start;
    if (elapsed >= deadline) break;
    if (!reduced) {
      auto queued = co_await queued_threads();
      if (queued) {
        bool idle_with_queue = false;
        for (const auto& id : *queued)
          if (!is_running(id)) idle_with_queue = true;
        if (idle_with_queue) {
          reduced = true;
          const std::int64_t cap = timings_.drain_idle_queue_cap_ms;
          const std::int64_t candidate =
              elapsed > std::numeric_limits<std::int64_t>::max() - cap ? std::numeric_limits<std::int64_t>::max()
                                                                       : elapsed + cap;
          if (candidate < deadline) {
            deadline = candidate;
            log::info(kTarget, "쉬는 갈래에 줄 선 말이 있다 — 기다리는 사람을 먼저 풀려고 유예를 줄인다",
                      {{"waiting_ms", static_cast<long long>(cap)}});
          }
        }
      }
    }
    co_await sleep(timings_.drain_poll_ms);
    // And again at every look while the grace lasts: the stop writes them once the store is back.
    if (closes_->waiting()) co_await closes_->flush_all();
  }
  // Turns being opened right now are waited for, so they are cut below instead of being left streaming.
  while (close_openings() > 0) co_await sleep(timings_.drain_poll_ms);
  std::size_t cut = 0;
  for (const auto& id : running_threads()) {
    const bool was_cut = co_await cut_turn(id, std::string(notice::kShutdown));
    if (was_cut) ++cut;
  }
  // A close the store still refuses is left as a crash leaves it: the answer streaming, for the next start. One that
  // is being written now is no such close.
  if (closes_->refused()) log::warn(kTarget, "저장소가 받지 않은 답 닫기를 두고 내려간다 — 다음 시작이 닫는다");
  co_return cut;
}

}  // namespace tavrel::app
