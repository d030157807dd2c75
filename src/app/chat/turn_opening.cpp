// The third step of a send: opening the turn. `start_turn` stores what the turn begins with in one write (a new
// thread, the user message, the streaming answer, the ledger entry), cuts the answer running in the thread,
// prepares the engine's request and starts the turn's tasks (`spawn_turn_tasks`, turn_runner.cpp). A /clear opens
// no turn: it stores the command and its fixed answer (`clear_new_thread` in a new thread, else `clear_thread`).
#include <utility>

#include "app/chat/service.hpp"
#include "app/chat/side_models.hpp"
#include "app/chat/turn_runner.hpp"
#include "domain/chat/event.hpp"
#include "domain/chat/directive.hpp"
#include "domain/chat/location.hpp"
#include "domain/chat/notice.hpp"
#include "domain/chat/thread.hpp"
#include "support/core/log.hpp"
#include "support/core/text.hpp"
#include "support/core/uuid.hpp"

namespace tavrel::app {

namespace {
// The log target of the whole turn path, as in turn_runner.cpp.
constexpr std::string_view kTarget = "tavrel_server::app::send_turn";
constexpr std::string_view kPlaceNone = "없음";

domain::ChatEvent ev(auto v) { return domain::ChatEvent{std::move(v)}; }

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
