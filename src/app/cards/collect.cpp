#include "app/cards/collect.hpp"

#include <atomic>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/cards/service.hpp"
#include "app/chat/service.hpp"
#include "domain/cards/card_json.hpp"
#include "domain/chat/message_json.hpp"
#include "domain/chat/thread_json.hpp"
#include "support/async/spawned.hpp"
#include "support/core/log.hpp"

namespace tavrel::app::cards {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tavrel_server::app::cards";

}  // namespace

std::optional<domain::Card> parse_collected_card(const json::Value& value) {
  auto card = domain::card::read_card(value);
  if (!card) {
    log::warn(kTarget, "수집한 카드 형식이 어긋났다", {{"error", card.error().text_with_path()}});
    return std::nullopt;
  }
  return std::move(*card);
}

std::map<std::string, std::string, std::less<>> model_card_index(const std::vector<domain::Card>& deck) {
  std::map<std::string, std::string, std::less<>> index;
  for (const auto& c : deck) {
    if (c.source == domain::card::kSourceTavrel) index[c.source_ref] = c.options_by;
  }
  return index;
}

bool wants_card(const json::Value& thread) {
  if (const json::Value* marks = thread.find("marks"); marks && marks->is_object()) {
    if (const json::Value* a = marks->find("archived"); a && a->is_bool() && a->as_bool()) return false;
  }
  if (const json::Value* s = thread.find("state"); s && s->is_string() && s->as_string() == "running") return false;
  const json::Value* id = thread.find("id");
  return id && id->is_string();
}

std::optional<CollectJob> job_for(json::Value thread, std::vector<json::Value> messages,
                                  const std::map<std::string, std::string, std::less<>>& index) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->text_member("author") != "agent" || it->text_member("delivery") != "done") continue;
    std::string key = thread.text_member("id") + ":" + it->text_member("id");
    if (auto hit = index.find(key); hit != index.end() && hit->second == "model") return std::nullopt;
    json::Value answer = *it;
    return CollectJob{std::move(thread), std::move(messages), std::move(answer), std::move(key)};
  }
  return std::nullopt;
}

namespace {

// Runs the card calls, at most four at once, each result at its job's place.
asio::awaitable<std::vector<json::Value>> call_cards(std::vector<CollectJob> jobs, CardCall& call) {
  std::vector<json::Value> results(jobs.size());
  auto run = call.start_run();
  std::size_t next = 0;
  auto lane = [&]() -> asio::awaitable<void> {
    while (next < jobs.size()) {
      const std::size_t i = next++;
      results[i] = co_await run->card_for(std::move(jobs[i]));
    }
  };
  const auto ex = co_await asio::this_coro::executor;
  using Op = decltype(async::spawn_deferred(ex, lane()));
  std::vector<Op> ops;
  for (std::size_t i = 0; i < kCardCallsAtOnce && i < jobs.size(); ++i) {
    ops.push_back(async::spawn_deferred(ex, lane()));
  }
  if (!ops.empty()) {
    auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                               .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (auto& e : errors) {
      if (e) std::rethrow_exception(e);
    }
  }
  co_return results;
}

// Clears the run flag when the selection and the calls end, however they end.
struct RunFlag {
  std::atomic<bool>& running;
  ~RunFlag() { running.store(false); }
};

}  // namespace

asio::awaitable<void> collect_run(std::shared_ptr<CardService> cards, CollectPorts ports) {
  if (!cards || !cards->chat() || !ports.call || !ports.lock) co_return;
  ChatService& chat = *cards->chat();
  auto deck_cards = co_await cards->deck().load_cards();
  if (!deck_cards) co_return;  // logged by the read
  const auto index = model_card_index(*deck_cards);
  if (ports.call->inside_turn()) co_return;
  if (cards->collect_running().exchange(true)) co_return;

  std::vector<json::Value> results;
  {
    RunFlag flag{cards->collect_running()};
    auto lock = ports.lock->take();
    if (!lock) co_return;
    std::vector<CollectJob> jobs;
    if (auto threads = co_await chat.list_threads(kCollectThreads)) {
      for (auto& t : *threads) {
        json::Value thread = json::to_value(t);
        if (!wants_card(thread)) continue;
        auto messages = co_await chat.messages(t.id, std::nullopt, kCollectMessages);
        if (!messages) continue;
        std::vector<json::Value> values;
        values.reserve(messages->size());
        for (auto& m : *messages) values.push_back(json::to_value(m));
        if (auto job = job_for(std::move(thread), std::move(values), index)) jobs.push_back(std::move(*job));
      }
    }
    results = co_await call_cards(std::move(jobs), *ports.call);
  }

  std::vector<domain::Card> collected;
  for (const auto& r : results) {
    if (auto card = parse_collected_card(r)) collected.push_back(std::move(*card));
  }
  if (collected.empty()) co_return;
  const std::size_t n = collected.size();
  auto merged = co_await cards->add_cards(std::move(collected));
  if (!merged) {
    log::warn(kTarget, "카드 저장 실패", {{"error", merged.error().text}});
    co_return;
  }
  log::info(kTarget, "카드 수집", {{"n", static_cast<unsigned long>(n)}});
}

}  // namespace tavrel::app::cards
