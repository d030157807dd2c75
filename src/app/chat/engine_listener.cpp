// The engine listener: takes the turns the engine opens by itself (a background task that finished and answers
// on) and runs each like a sent turn, with the recorder and the finish of the turn runner.
#include <utility>

#include "app/chat/service.hpp"
#include "app/chat/turn_runner.hpp"
#include "domain/chat/event.hpp"
#include "support/core/log.hpp"

namespace tavrel::app {

namespace {
// The log target of the whole turn path: the runner, the recorder and the engine listener.
constexpr std::string_view kTarget = "tavrel_server::app::send_turn";

domain::ChatEvent ev(auto v) { return domain::ChatEvent{std::move(v)}; }

}  // namespace

void ChatService::spawn_engine_turn_listener() {
  auto rx = engine_->take_opened_turns();
  if (!rx) return;
  async::Task::spawn(executor_, engine_turn_listener(std::move(rx), weak_self_), "engine turns");
}

asio::awaitable<void> ChatService::engine_turn_listener(std::shared_ptr<OpenedTurnReceiver> receiver,
                                                        std::weak_ptr<ChatService> weak) {
  for (;;) {
    auto item = co_await receiver->next();
    if (!item) co_return;
    auto svc = weak.lock();
    if (!svc) co_return;
    auto thread = co_await svc->thread_store_->get(item->thread_id);
    if (!thread) {
      log::warn(kTarget, "엔진이 연 턴을 받지 못했다", {{"error", thread.error().text}});
      continue;
    }
    if (!*thread) continue;
    auto opening = svc->begin_opening();
    if (!opening) {
      log::info(kTarget, "서버가 내려가는 중이라 엔진이 연 턴을 받지 않는다", {{"thread_item", item->thread_id}});
      continue;
    }
    const auto now = svc->clock_->now_ms();
    auto message = turn_runner::agent_opening(item->thread_id, now);
    // As a send: the new answer is stored first (after the thread's waiting closes), then a running one is cut.
    Result<std::optional<domain::Thread>> touched = std::optional<domain::Thread>{};
    {
      auto held = co_await svc->closes_->hold();
      Result<void> stored = co_await svc->closes_->flush_held(item->thread_id);
      if (stored) stored = co_await svc->message_store_->append(message);
      if (!stored) {
        log::warn(kTarget, "엔진이 연 턴을 받지 못했다", {{"error", stored.error().text}});
        continue;
      }
      touched = co_await svc->thread_store_->touch(item->thread_id, domain::ThreadState::running,
                                                   "백그라운드 작업이 끝나 이어 답하는 중", now);
      svc->closes_->thread_moved_on(item->thread_id, message.id);
    }
    (void)svc->cancel_turn(item->thread_id, std::string(notice::kNewerMessage), StreamEnd::stopped, CutThread::left);
    svc->bus_->publish(ev(domain::chat_event::MessageStarted{message}));
    if (!touched) {
      log::warn(kTarget, "엔진이 연 턴을 받지 못했다", {{"error", touched.error().text}});
      continue;
    }
    if (*touched) svc->bus_->publish(ev(domain::chat_event::ThreadUpdated{**touched}));
    std::string thread_id = item->thread_id;
    svc->spawn_turn_tasks(std::move(thread_id), message.id, std::string(), TurnSourceAttach{std::move(*item)});
  }
}

}  // namespace tavrel::app
