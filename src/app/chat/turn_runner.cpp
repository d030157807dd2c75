#include "app/chat/turn_runner.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "app/chat/service.hpp"
#include "app/chat/side_models.hpp"
#include "domain/chat/event.hpp"
#include "domain/chat/directive.hpp"
#include "domain/chat/history.hpp"
#include "domain/chat/location.hpp"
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
// The log target of the whole turn path: the runner, the recorder and the engine listener.
constexpr std::string_view kTarget = "tavrel_server::app::send_turn";
constexpr std::string_view kPlaceNone = "없음";

domain::ChatEvent ev(auto v) { return domain::ChatEvent{std::move(v)}; }

// a × b, saturating at the largest value.
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

domain::Message user_message(std::string thread_id, std::string text, std::int64_t now,
                             std::vector<std::string> attachments) {
  domain::Message m;
  m.id = new_id();
  m.thread_id = std::move(thread_id);
  m.author = domain::Author::user;
  m.text = std::move(text);
  m.delivery = domain::Delivery::done;
  m.created_at_ms = now;
  m.attachments = std::move(attachments);
  return m;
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

// ============================================================================================
// Opening a turn
// ============================================================================================

asio::awaitable<Result<Sent>> ChatService::start_turn(std::optional<std::string> thread_id, std::string text,
                                                     std::vector<std::string> attachments,
                                                     std::optional<domain::Location> location,
                                                     std::shared_ptr<SendCommit> commit,
                                                     std::optional<domain::Thread> opens) {
  if (!commit) commit = std::make_shared<SendCommit>();
  const std::int64_t now = clock_->now_ms();
  const bool titled = opens.has_value();

  std::optional<domain::Location> place;
  {
    std::lock_guard lk(location_mu_);
    if (location) {
      last_location_ = ReportedLocation{*location, now};
      place = location;
    } else if (last_location_) {
      place = domain::location::report_age(last_location_->location, (now - last_location_->at_ms) / 60000);
    }
  }
  log::info(kTarget, "말 걸기", {{"place", place ? domain::location::prompt_line(*place) : std::string(kPlaceNone)}});

  const domain::Directives dirs = domain::directive::parse(text);
  const std::string effective = text::trim(dirs.text).empty() ? text : dirs.text;

  const bool clear = turn_runner::is_clear_command(effective) && attachments.empty();
  std::optional<Opening> opening;
  auto refused_opening = [] { return Error::unavailable("서버가 내려가는 중이라 말을 받지 못했다"); };
  domain::Thread thread;
  // The thread this turn opens: it is stored with the turn's first messages, in one write.
  std::optional<domain::Thread> opened_thread;
  if (thread_id) {
    auto got = co_await thread_store_->get(*thread_id);
    if (!got) co_return fail(got.error());
    if (!*got) co_return fail(thread_missing(*thread_id));
    thread = std::move(**got);
  } else {
    // A turn that opens a thread holds its opening from before anything is stored: a stop that has closed the
    // door refuses the send with nothing stored.
    if (!clear) {
      opening.emplace(begin_opening());
      if (!*opening) co_return fail(refused_opening());
    }
    thread = opens ? std::move(*opens) : domain::thread::new_thread(effective, now, new_id(), channels_->names());
    // A /clear opens no turn: its thread is stored idle with the command and its fixed answer, in one write.
    if (clear) co_return co_await clear_new_thread(std::move(thread), effective, now, *commit);
    opened_thread = thread;
  }
  const std::string tid = thread.id;

  auto lock = thread_lock(tid);
  auto guard = co_await lock->lock();

  // What the send stores as it begins is one write, before anything else happens: a send the store refuses stores
  // nothing and cuts nothing. Under the hold of the closes, the thread's closes still waiting go first, and none is
  // written over the new turn.
  domain::Message user;
  domain::Message agent;
  {
    auto held = co_await closes_->hold();
    if (auto r = co_await closes_->flush_held(tid); !r) co_return fail(r.error());
    if (clear) {
      if (!commit->begin()) co_return fail(send_called_off());
      if (auto r = co_await thread_store_->set_session_key(tid, std::nullopt); !r) co_return fail(r.error());
      if (auto r = co_await thread_store_->set_digest(tid, std::string()); !r) co_return fail(r.error());
      closes_->thread_moved_on(tid, new_id());
    } else {
      if (dirs.model)
        log::info(kTarget, "사람이 이 한 답의 모델을 골랐다", {{"thread_item", tid}, {"model_name", *dirs.model}});
      // The thread, the user message, the streaming answer, the running state and the ledger entry go in together:
      // a stop or a failure between them must not leave a thread without its message, or an answer streaming in a
      // thread that is not running.
      if (!opening) opening.emplace(begin_opening());
      if (!*opening) co_return fail(refused_opening());
      user = user_message(tid, effective, now, attachments);
      agent = turn_runner::agent_opening(tid, now);
      TurnOpening begins;
      begins.new_thread = opened_thread;
      begins.user = user;
      begins.agent = agent;
      begins.preview = domain::thread::preview_of(effective);
      begins.at_ms = now;
      begins.new_session = dirs.new_session;
      begins.client_id = commit->client_id;
      // From here the send is the hub's: its caller can no longer call it off, and its end no longer cuts it.
      if (!commit->begin()) co_return fail(send_called_off());
      auto opened = co_await message_store_->open_turn(std::move(begins));
      if (!opened) co_return fail(opened.error());
      if (!*opened) co_return fail(thread_missing(tid));
      thread = std::move(**opened);
      if (commit->client_id) commit->noted = domain::ClientSend{tid, user.id, agent.id};
      closes_->thread_moved_on(tid, user.id);
      if (dirs.new_session) log::info(kTarget, "사람이 갈래를 접어 새 세션으로 잇는다", {{"thread_item", tid}});
    }
  }
  // Announced as it was before its first messages, which follow as message_started.
  if (opened_thread) bus_->publish(ev(domain::chat_event::ThreadOpened{*opened_thread}));
  if (!thread_id && !titled)
    side_models::title_for_request(executor_, side_.titler, side_.link_titles, thread_store_, bus_, tid, effective);

  // Only now is the answer running in the thread cut; the new turn has set the thread's state.
  if (auto closing = cancel_turn(tid, std::string(notice::kNewerMessage), StreamEnd::stopped, CutThread::left))
    (void)co_await closing->join();

  if (clear) co_return co_await clear_thread(std::move(thread), effective, now);

  bus_->publish(ev(domain::chat_event::MessageStarted{user}));
  bus_->publish(ev(domain::chat_event::MessageEnded{tid, user.id, true, std::nullopt}));
  bus_->publish(ev(domain::chat_event::MessageStarted{agent}));
  bus_->publish(ev(domain::chat_event::ThreadUpdated{thread}));

  std::string prompt = domain::location::attach_to_prompt(effective, place);
  auto request = co_await prepare_request(tid, prompt, attachments, dirs.effort, dirs.model);
  if (!request) {
    co_await fail_turn_start(request.error(), thread, agent);
    co_return Sent{std::move(thread), std::move(user), std::move(agent)};
  }
  spawn_turn_tasks(tid, agent.id, std::move(prompt), TurnSourceRun{std::move(*request)});
  co_return Sent{std::move(thread), std::move(user), std::move(agent)};
}

asio::awaitable<void> ChatService::fail_turn_start(const Error& error, domain::Thread& thread, domain::Message& agent) {
  log::error(kTarget, "엔진 시작 실패", {{"error", error.text}, {"thread_item", thread.id}});
  const std::string n(notice::kStartFailed);
  AnswerClose close;
  close.thread_id = thread.id;
  close.message_id = agent.id;
  close.end = StreamEnd::failed;
  close.tail = n;
  close.thread = ThreadAfter{domain::ThreadState::failed, n, clock_->now_ms()};
  (void)co_await closes_->close(std::move(close));
  agent.text = domain::notice_addition(false, n);  // as the store keeps it: nothing precedes the notice
  agent.delivery = domain::Delivery::failed;
  // The thread as it now reads (its close written, or waiting).
  auto read = co_await this->thread(thread.id);
  if (read && *read) thread = std::move(**read);
}

asio::awaitable<Result<TurnRequest>> ChatService::prepare_request(std::string thread_id, std::string prompt,
                                                                  std::vector<std::string> attachment_ids,
                                                                  std::optional<std::string> effort,
                                                                  std::optional<std::string> model) {
  TurnRequest req;
  req.thread_id = thread_id;
  auto found = co_await attachment_store_->get_many(std::move(attachment_ids));
  if (!found) co_return fail(found.error());
  for (const auto& a : *found) {
    if (auto path = co_await blob_store_->exists(a.stored_name)) req.attachments.push_back(std::move(*path));
  }
  auto key = co_await thread_store_->session_key(thread_id);
  if (key && *key) {
    req.resume = std::move(**key);
  } else {
    prompt = co_await turn_runner::load_history(thread_store_, message_store_, thread_id, std::move(prompt));
  }
  req.prompt = std::move(prompt);
  req.effort = std::move(effort);
  req.model = std::move(model);
  auto t = co_await thread_store_->get(thread_id);
  if (t && *t) req.session_name = domain::thread::label(**t);
  co_return req;
}

namespace {
constexpr std::string_view kClearAnswer =
    "🧹 새 세션으로 비웠어요. 위 대화는 화면에만 남고 다음 말부터 새로 시작해요.";
constexpr std::string_view kClearPreview = "🧹 새 세션";
}  // namespace

asio::awaitable<Result<Sent>> ChatService::clear_new_thread(domain::Thread thread, std::string text, std::int64_t now,
                                                           SendCommit& commit) {
  thread.state = domain::ThreadState::idle;
  thread.preview = std::string(kClearPreview);
  thread.updated_at_ms = now;
  domain::Message user = user_message(thread.id, std::move(text), now, {});
  domain::Message agent = turn_runner::agent_opening(thread.id, now);
  agent.text = std::string(kClearAnswer);
  agent.delivery = domain::Delivery::done;
  log::info(kTarget, "사람이 갈래를 비웠다(/clear)", {{"thread_item", thread.id}, {"released", false}});
  ThreadsWrite write;
  write.threads.push_back(ThreadWithMessages{thread, false, {user, agent}, {}});
  const domain::ClientSend noted{thread.id, user.id, agent.id};
  if (commit.client_id) write.client_send.emplace(*commit.client_id, noted);
  if (!commit.begin()) co_return fail(send_called_off());
  if (auto r = co_await thread_store_->write_threads(std::move(write)); !r) co_return fail(r.error());
  if (commit.client_id) commit.noted = noted;
  // Announced as it was before its messages, which follow as message_started.
  bus_->publish(ev(domain::chat_event::ThreadOpened{thread}));
  thread.message_count = 2;
  bus_->publish(ev(domain::chat_event::MessageStarted{user}));
  bus_->publish(ev(domain::chat_event::MessageEnded{thread.id, user.id, true, std::nullopt}));
  domain::Message started = agent;
  started.text.clear();
  started.delivery = domain::Delivery::streaming;
  bus_->publish(ev(domain::chat_event::MessageStarted{started}));
  bus_->publish(ev(domain::chat_event::MessageDelta{thread.id, agent.id, agent.text}));
  bus_->publish(ev(domain::chat_event::MessageEnded{thread.id, agent.id, true, std::nullopt}));
  bus_->publish(ev(domain::chat_event::ThreadUpdated{thread}));
  co_return Sent{std::move(thread), std::move(user), std::move(agent)};
}

asio::awaitable<Result<Sent>> ChatService::clear_thread(domain::Thread thread, std::string text, std::int64_t now) {
  const std::string tid = thread.id;
  const bool released = engine_->release(tid);
  log::info(kTarget, "사람이 갈래를 비웠다(/clear)", {{"thread_item", tid}, {"released", released}});

  domain::Message user = user_message(tid, std::move(text), now, {});
  if (auto r = co_await message_store_->append(user); !r) co_return fail(r.error());
  bus_->publish(ev(domain::chat_event::MessageStarted{user}));
  bus_->publish(ev(domain::chat_event::MessageEnded{tid, user.id, true, std::nullopt}));

  domain::Message agent = turn_runner::agent_opening(tid, now);
  if (auto r = co_await message_store_->append(agent); !r) co_return fail(r.error());
  bus_->publish(ev(domain::chat_event::MessageStarted{agent}));
  if (auto r = co_await message_store_->stream_append(agent.id, std::string(kClearAnswer)); !r) co_return fail(r.error());
  if (auto r = co_await message_store_->finish_stream(agent.id, StreamEnd::done, std::nullopt); !r)
    co_return fail(r.error());
  bus_->publish(ev(domain::chat_event::MessageDelta{tid, agent.id, std::string(kClearAnswer)}));
  bus_->publish(ev(domain::chat_event::MessageEnded{tid, agent.id, true, std::nullopt}));
  agent.text = std::string(kClearAnswer);
  agent.delivery = domain::Delivery::done;

  auto touched = co_await thread_store_->touch(tid, domain::ThreadState::idle, std::string(kClearPreview), now);
  if (!touched) co_return fail(touched.error());
  if (*touched) thread = std::move(**touched);
  bus_->publish(ev(domain::chat_event::ThreadUpdated{thread}));
  co_return Sent{std::move(thread), std::move(user), std::move(agent)};
}

}  // namespace tavrel::app
