#include "app/cards/worker.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/cards/service.hpp"
#include "app/cards/threads.hpp"
#include "app/chat/service.hpp"
#include "domain/cards/marker.hpp"
#include "support/core/log.hpp"

namespace tavrel::app::cards {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "tavrel_server::app::cards";
}

bool worker_wakes(const domain::ChatEvent& event, Batch& batch) {
  using namespace domain::chat_event;
  if (std::holds_alternative<ThreadOpened>(event) || std::holds_alternative<ThreadUpdated>(event)) return true;
  return add_ended(event, batch);
}

asio::awaitable<void> cards_worker(std::shared_ptr<CardService> cards,
                                   std::shared_ptr<BusReceiver<SharedEvent>> events, WorkerOptions options) {
  using Receiver = BusReceiver<SharedEvent>;
  ChatService& chat = *cards->chat();
  async::Task last_run;
  const auto ex = co_await asio::this_coro::executor;
  co_await cards->mend_cut_swipes();
  for (;;) {
    auto next = co_await events->next();
    if (std::holds_alternative<Receiver::Closed>(next)) co_return;
    const auto* event = std::get_if<SharedEvent>(&next);
    Batch batch;
    if (!event || !*event || !worker_wakes(**event, batch)) continue;

    asio::steady_timer settle(ex, std::chrono::milliseconds(options.settle_ms));
    co_await settle.async_wait(asio::use_awaitable);
    while (auto more = events->try_next()) {
      const auto* e = std::get_if<SharedEvent>(&*more);
      if (!e) break;
      add_ended(**e, batch);
    }

    for (const auto& [thread_id, message_id] : batch) {
      auto messages = co_await chat.messages(thread_id, std::nullopt, kMarkerMessages);
      if (!messages) continue;
      const domain::Message* found = nullptr;
      for (const auto& m : *messages) {
        if (m.id == message_id) found = &m;
      }
      if (!found || !domain::card::has_submit_marker(found->text)) continue;
      co_await archive_thread(chat, thread_id);
      log::info(kTarget, "제출 완료 표지 — 갈래를 보관했다", {{"thread", thread_id}});
    }

    co_await cards->notify_cards();

    if (options.collect_enabled && !batch.empty() && last_run.finished()) {
      last_run = async::Task::spawn(async::loop_executor(ex), collect_run(cards, options.collect), "cards-collect");
    }
  }
}

std::function<void()> spawn_worker(std::shared_ptr<CardService> cards, const asio::any_io_executor& loop,
                                   WorkerOptions options) {
  if (!cards || !cards->events() || !cards->chat()) return [] {};
  // Only the ends of answers and the thread changes wake it (worker_wakes); the pieces of a streaming answer
  // never reach it.
  auto events = std::shared_ptr<BusReceiver<SharedEvent>>(cards->events()->subscribe_without_deltas());
  return [cards = std::move(cards), events = std::move(events), options = std::move(options), loop]() mutable {
    if (!events) return;  // started once
    async::Task::spawn(loop, cards_worker(cards, std::move(events), options), "cards-worker");
  };
}

}  // namespace tavrel::app::cards
