// The send's queue. `dispatch`, the step after the ledger (send_ledger.cpp), opens the turn now (`start_turn`,
// turn_opening.cpp) or puts the message in the thread's queue (`enqueue`); the messages held back from a failed
// send go back first. Then what drains the queue: the queue worker with its retry chains and the sweeper.
#include <algorithm>
#include <utility>

#include "app/chat/service.hpp"
#include "app/chat/turn_runner.hpp"
#include "domain/chat/event.hpp"
#include "domain/chat/directive.hpp"
#include "domain/chat/thread.hpp"
#include "support/core/log.hpp"
#include "support/core/text.hpp"
#include "support/core/uuid.hpp"

namespace tavrel::app {

namespace {
constexpr std::string_view kTarget = "tavrel_server::app::send_queue";

domain::Queued make_queued(std::string thread_id, std::string text, std::vector<std::string> attachments,
                           std::optional<std::string> client_id, std::int64_t now) {
  domain::Queued q;
  q.id = new_id();
  q.thread_id = std::move(thread_id);
  q.text = std::move(text);
  q.attachments = std::move(attachments);
  q.client_id = std::move(client_id);
  q.created_at_ms = now;
  return q;
}

// Whether the store holds the item already: a push whose write went through while its caller was cut (or whose
// answer was lost) left it there, and a second push of it is refused.
asio::awaitable<bool> stored_already(QueueStore& store, const domain::Queued& item) {
  auto listed = co_await store.list(item.thread_id);
  co_return listed && std::any_of(listed->begin(), listed->end(), [&](const auto& q) { return q.id == item.id; });
}

// Whether the thread is known to be gone (a failed look-up is not).
asio::awaitable<bool> thread_gone(ThreadStore& threads, const std::string& thread_id) {
  auto thread = co_await threads.get(thread_id);
  co_return thread && !*thread;
}

}  // namespace

asio::awaitable<Result<SendOutcome>> ChatService::dispatch(SendRequest req, std::shared_ptr<SendCommit> commit) {
  if (!commit) commit = std::make_shared<SendCommit>();
  const bool clear = turn_runner::is_clear_command(req.text);

  if (is_shutting_down() && !clear) {
    if (!commit->begin()) co_return fail(send_called_off());
    std::string thread_id;
    if (req.thread_id) {
      thread_id = *req.thread_id;
    } else {
      const auto dirs = domain::directive::parse(req.text);
      const std::string effective = text::trim(dirs.text).empty() ? req.text : dirs.text;
      ThreadWithMessages opened;
      opened.thread = domain::thread::new_thread(effective, clock_->now_ms(), new_id(), channels_->names());
      // Nothing runs in it: its message waits for the next start, which sends it (a thread stored running would
      // read there as one a crash cut, and be told to send the message again).
      opened.thread.state = domain::ThreadState::idle;
      opened.queued.push_back(make_queued(opened.thread.id, std::move(req.text), std::move(req.attachments),
                                          std::move(req.client_id), clock_->now_ms()));
      log::info(kTarget, "서버가 내려가는 중이라 줄에 세운다", {{"thread_item", opened.thread.id}});
      // The thread and its queue item in one write: never a new thread without the message it was opened for.
      Enqueued queued{opened.thread, opened.queued.front(), opened.queued};
      ThreadsWrite write;
      write.threads.push_back(std::move(opened));
      const domain::ClientSend noted{queued.thread.id, std::nullopt, std::nullopt};
      if (commit->client_id) write.client_send.emplace(*commit->client_id, noted);
      if (auto r = co_await thread_store_->write_threads(std::move(write)); !r) co_return fail(r.error());
      if (commit->client_id) commit->noted = noted;
      bus_->publish(domain::ChatEvent{domain::chat_event::ThreadOpened{queued.thread}});
      publish_queue(queued.thread.id, queued.queue);
      co_return SendOutcome{std::move(queued)};
    }
    log::info(kTarget, "서버가 내려가는 중이라 줄에 세운다", {{"thread_item", thread_id}});
    auto q = co_await enqueue(thread_id, std::move(req));
    if (!q) co_return fail(q.error());
    co_return SendOutcome{std::move(*q)};
  }

  if (!req.thread_id || clear || !req.queue) {
    auto s = co_await start_turn(std::move(req.thread_id), std::move(req.text), std::move(req.attachments),
                                 std::move(req.location), commit);
    if (!s) co_return fail(s.error());
    co_return SendOutcome{std::move(*s)};
  }

  const std::string thread_id = *req.thread_id;
  if (is_running(thread_id)) {
    if (!commit->begin()) co_return fail(send_called_off());
    auto q = co_await enqueue(thread_id, std::move(req));
    if (!q) co_return fail(q.error());
    co_return SendOutcome{std::move(*q)};
  }

  // Messages held back from an earlier failed send go first: while they are not back in the store, the new one
  // queues behind them (its id is newer), and the queue sends them all in order once the store takes them.
  if (!co_await return_held_back(thread_id)) {
    log::info(kTarget, "앞서 꺼낸 말이 아직 줄에 돌아가지 않아 새 말을 그 뒤에 세운다", {{"thread_item", thread_id}});
    if (!commit->begin()) co_return fail(send_called_off());
    auto q = co_await enqueue(thread_id, std::move(req));
    if (!q) co_return fail(q.error());
    co_return SendOutcome{std::move(*q)};
  }
  // What the drain takes out of the store must be sent or put back: from here the send is the hub's.
  if (!commit->begin()) co_return fail(send_called_off());
  auto taken = co_await queue_store_->drain(thread_id);
  if (!taken) co_return fail(taken.error());
  if (taken->empty()) {
    auto s = co_await start_turn(std::move(req.thread_id), std::move(req.text), std::move(req.attachments),
                                 std::move(req.location), commit);
    if (!s) co_return fail(s.error());
    co_return SendOutcome{std::move(*s)};
  }

  publish_queue(thread_id, {});
  std::vector<domain::Queued> all = *taken;
  all.push_back(make_queued(thread_id, req.text, req.attachments, std::nullopt, clock_->now_ms()));
  auto merged = domain::queue::merge_queued(all);
  auto s = co_await start_turn(thread_id, merged->text, merged->attachments, std::move(req.location), commit);
  if (s) co_return SendOutcome{std::move(*s)};
  const bool emptied = co_await put_back(thread_id, std::move(*taken));
  if (!emptied) spawn_queue_worker(thread_id, 0);
  co_return fail(s.error());
}

asio::awaitable<Result<Enqueued>> ChatService::enqueue(std::string thread_id, SendRequest req) {
  auto thread = co_await thread_store_->get(thread_id);
  if (!thread) co_return fail(thread.error());
  if (!*thread) co_return fail(thread_missing(thread_id));
  domain::Queued item = make_queued(thread_id, std::move(req.text), std::move(req.attachments),
                                    std::move(req.client_id), clock_->now_ms());
  std::vector<domain::Queued> queue;
  {
    auto guard = co_await enqueue_lock_.lock();
    auto listed = co_await queue_store_->list(thread_id);
    if (!listed) co_return fail(listed.error());
    if (listed->size() >= kQueueLimit) {
      log::warn(kTarget, "줄이 꽉 차 거절한다", {{"thread_item", thread_id}});
      co_return fail(queue_full());
    }
    if (auto r = co_await queue_store_->push(item); !r) co_return fail(r.error());
    auto again = co_await queue_store_->list(thread_id);
    if (!again) co_return fail(again.error());
    queue = std::move(*again);
  }
  publish_queue(thread_id, queue);
  if (!is_running(thread_id)) {
    if (auto self = weak_self_.lock()) {
      async::Task::spawn(
          executor_,
          [](std::shared_ptr<ChatService> s, std::string t) -> asio::awaitable<void> {
            co_await s->resume_queue(std::move(t));
          }(std::move(self), thread_id),
          "queue resume");
    }
  }
  co_return Enqueued{std::move(**thread), std::move(item), std::move(queue)};
}

asio::awaitable<bool> ChatService::put_back(std::string thread_id, std::vector<domain::Queued> items) {
  log::warn(kTarget, "꺼낸 말을 줄에 되돌린다", {{"thread_item", thread_id}, {"count", items.size()}});
  {
    std::lock_guard lk(held_back_mu_);
    auto& held = held_back_[thread_id];
    held.insert(held.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }
  if (!co_await return_held_back(thread_id)) co_return false;
  auto listed = co_await queue_store_->list(thread_id);
  if (!listed) co_return false;
  const bool empty = listed->empty();
  publish_queue(thread_id, std::move(*listed));
  co_return empty;
}

asio::awaitable<bool> ChatService::return_held_back(const std::string& thread_id) {
  {
    std::lock_guard lk(held_back_mu_);
    // Another caller is storing them right now: until it is done they are not in the store, and nothing of the
    // thread's may be taken from it ahead of them.
    if (held_back_returning_.contains(thread_id)) co_return false;
    if (!held_back_.contains(thread_id)) co_return true;
    held_back_returning_.insert(thread_id);
  }
  // Whatever way this ends (a cancellation too), what was not stored goes back to the head of the held-back
  // messages, ahead of anything held back meanwhile.
  struct Returning {
    ChatService& svc;
    const std::string& thread_id;
    std::vector<domain::Queued> left;
    ~Returning() {
      std::lock_guard lk(svc.held_back_mu_);
      svc.held_back_returning_.erase(thread_id);
      if (left.empty()) return;
      auto& held = svc.held_back_[thread_id];
      held.insert(held.begin(), std::make_move_iterator(left.begin()), std::make_move_iterator(left.end()));
    }
  } returning{*this, thread_id, {}};
  for (;;) {
    {
      std::lock_guard lk(held_back_mu_);
      auto it = held_back_.find(thread_id);
      if (it == held_back_.end()) co_return true;
      returning.left = std::move(it->second);
      held_back_.erase(it);
    }
    while (!returning.left.empty()) {
      auto pushed = co_await queue_store_->push(returning.left.front());
      if (!pushed && co_await thread_gone(*thread_store_, thread_id)) {
        // Its thread was deleted meanwhile, and its queue with it: nothing is left to send them in.
        log::info(kTarget, "갈래가 지워져 꺼낸 말을 버린다", {{"thread_item", thread_id}, {"count", returning.left.size()}});
        returning.left.clear();
        std::lock_guard lk(held_back_mu_);
        held_back_.erase(thread_id);
        co_return true;
      }
      if (!pushed && !co_await stored_already(*queue_store_, returning.left.front())) {
        // The rest waits here, and the next pass of the queue tries again.
        log::error(kTarget, "꺼낸 말을 줄에 되돌리지 못해 다음 차례까지 메모리에 둔다",
                   {{"thread_item", thread_id}, {"count", returning.left.size()}, {"error", pushed.error().text}});
        co_return false;
      }
      returning.left.erase(returning.left.begin());
    }
  }
}

// ---- the small shared operations ----

bool ChatService::is_running(const std::string& thread_id) const {
  std::lock_guard lk(running_mu_);
  auto it = running_turns_.find(thread_id);
  return it != running_turns_.end() && !it->second.task.finished();
}

void ChatService::publish_queue(const std::string& thread_id, std::vector<domain::Queued> items) {
  bus_->publish(domain::ChatEvent{domain::chat_event::QueueUpdated{thread_id, std::move(items)}});
}

asio::awaitable<Result<std::vector<std::string>>> ChatService::threads_with_queue() {
  auto ids = co_await queue_store_->threads_with_queue();
  std::lock_guard lk(held_back_mu_);
  if (held_back_.empty()) co_return ids;
  // The threads whose messages wait in memory for the store are swept too, even while the store is away.
  std::vector<std::string> out = ids ? std::move(*ids) : std::vector<std::string>{};
  for (const auto& [id, items] : held_back_)
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  co_return out;
}

// ---- the queue worker ----

asio::awaitable<bool> ChatService::drain_queue(std::string thread_id) {
  if (is_running(thread_id) || is_shutting_down()) co_return true;
  if (!co_await return_held_back(thread_id)) co_return false;
  auto taken = co_await queue_store_->drain(thread_id);
  if (!taken) {
    log::warn(kTarget, "줄을 꺼내지 못했다", {{"error", taken.error().text}, {"thread_item", thread_id}});
    co_return false;
  }
  if (taken->empty()) co_return true;
  publish_queue(thread_id, {});
  auto merged = domain::queue::merge_queued(*taken);
  log::info(kTarget, "줄 선 말을 이어서 보낸다", {{"thread_item", thread_id}, {"count", taken->size()}});
  auto s = co_await start_turn(thread_id, merged->text, merged->attachments, std::nullopt);
  if (s) {
    std::lock_guard lk(noticed_mu_);
    queue_noticed_.erase(thread_id);
    co_return true;
  }
  log::warn(kTarget, "줄 선 말을 보내지 못했다", {{"error", s.error().text}, {"thread_item", thread_id}});
  co_return co_await put_back(thread_id, std::move(*taken));
}

asio::awaitable<void> ChatService::resume_queue(std::string thread_id) {
  const bool settled = co_await drain_queue(thread_id);
  if (!settled) spawn_queue_worker(std::move(thread_id), 0);
}

std::uint64_t ChatService::queue_retry_delay_ms(std::uint32_t attempt, std::uint64_t scale_permille) {
  const std::uint64_t base = std::min<std::uint64_t>(5000ULL << std::min<std::uint32_t>(attempt, 4), 60000);
  return base * scale_permille / 1000;
}

void ChatService::spawn_queue_worker(std::string thread_id, std::uint32_t attempt) {
  auto self = weak_self_.lock();
  if (!self) return;
  auto task = self->queue_worker(std::move(thread_id), attempt, retry_scale_permille_);
  // The attempt owns a strong handle: a chain keeps the service alive.
  async::Task::spawn(
      executor_,
      [](std::shared_ptr<ChatService> s, asio::awaitable<void> t) -> asio::awaitable<void> {
        co_await std::move(t);
        (void)s;
      }(std::move(self), std::move(task)),
      "queue worker");
}

asio::awaitable<void> ChatService::queue_worker(std::string thread_id, std::uint32_t attempt, std::uint64_t scale) {
  co_await sleep(static_cast<std::int64_t>(queue_retry_delay_ms(attempt, scale)));
  if (is_running(thread_id)) co_return;
  const bool settled = co_await drain_queue(thread_id);
  if (settled) co_return;
  if (attempt == 2) co_await queue_notice(thread_id);
  spawn_queue_worker(std::move(thread_id), attempt + 1);
}

asio::awaitable<void> ChatService::queue_notice(std::string thread_id) {
  {
    std::lock_guard lk(noticed_mu_);
    if (!queue_noticed_.insert(thread_id).second) co_return;
  }
  log::error(kTarget, "줄 선 말 보내기가 재시도 3회 모두 실패했다", {{"thread_item", thread_id}});
  domain::Message m;
  m.id = new_id();
  m.thread_id = thread_id;
  m.author = domain::Author::system;
  m.text = std::string(notice::kStuckQueue);
  m.delivery = domain::Delivery::done;
  m.created_at_ms = clock_->now_ms();
  if (auto r = co_await message_store_->append(m); !r) {
    log::warn(kTarget, "실패 알림을 남기지 못했다", {{"error", r.error().text}, {"thread_item", thread_id}});
    std::lock_guard lk(noticed_mu_);
    queue_noticed_.erase(thread_id);
    co_return;
  }
  const std::string id = m.id;
  bus_->publish(domain::ChatEvent{domain::chat_event::MessageStarted{std::move(m)}});
  bus_->publish(domain::ChatEvent{domain::chat_event::MessageEnded{thread_id, id, false, std::nullopt}});
}

void ChatService::spawn_queue_sweeper(std::int64_t period_ms) {
  auto self = weak_self_.lock();
  if (!self) return;
  async::Task::spawn(executor_, queue_sweeper(weak_self_, period_ms), "queue sweeper");
}

asio::awaitable<void> ChatService::queue_sweeper(std::weak_ptr<ChatService> weak, std::int64_t period_ms) {
  for (;;) {
    {
      auto s = weak.lock();
      if (!s) co_return;
      std::shared_ptr<async::AsyncClock> clock = s->clock_;
      s.reset();  // only a weak handle between passes
      co_await clock->sleep_ms(period_ms);
    }
    auto svc = weak.lock();
    if (!svc) co_return;
    auto ids = co_await svc->threads_with_queue();
    if (!ids) continue;
    for (auto& id : *ids) co_await svc->resume_queue(std::move(id));
  }
}

}  // namespace tavrel::app
