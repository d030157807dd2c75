#include "adapters/api/cards/collect.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapters/cards_collect/text.hpp"
#include "app/cards/service.hpp"
#include "app/chat/service.hpp"
#include "domain/cards/card_json.hpp"
#include "domain/chat/message_json.hpp"
#include "domain/chat/thread_json.hpp"
#include "support/async/spawned.hpp"
#include "support/core/log.hpp"

namespace tavrel::adapters::http_cards {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "tavrel_server::adapters::http_cards";
}

std::optional<CollectLock> CollectLock::take(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    log::warn(kTarget, "카드 수집 잠금 파일을 열지 못했다", {{"path", path.string()}, {"error", std::strerror(errno)}});
    return std::nullopt;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) log::info(kTarget, "다른 수집이 잠금을 쥐고 있다", {{"path", path.string()}});
    else log::warn(kTarget, "카드 수집 잠금 파일을 열지 못했다", {{"path", path.string()}, {"error", std::strerror(err)}});
    return std::nullopt;
  }
  return CollectLock(fd);
}

CollectLock::~CollectLock() {
  if (fd_ >= 0) ::close(fd_);
}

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

std::optional<cards_collect::CollectJob> job_for(json::Value thread, std::vector<json::Value> messages,
                                                 const std::map<std::string, std::string, std::less<>>& index) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (cards_collect::str_member(*it, "author") != "agent" || cards_collect::str_member(*it, "delivery") != "done") {
      continue;
    }
    std::string key = cards_collect::str_member(thread, "id") + ":" + cards_collect::str_member(*it, "id");
    if (auto hit = index.find(key); hit != index.end() && hit->second == "model") return std::nullopt;
    json::Value answer = *it;
    return cards_collect::CollectJob{std::move(thread), std::move(messages), std::move(answer), std::move(key)};
  }
  return std::nullopt;
}

namespace {

// Runs the card calls, at most four at once, each result at its job's place.
asio::awaitable<std::vector<json::Value>> call_cards(std::vector<cards_collect::CollectJob> jobs,
                                                     const cards_collect::CardCall& call) {
  std::vector<json::Value> results(jobs.size());
  cards_collect::TitleCache titles;
  std::size_t next = 0;
  auto lane = [&]() -> asio::awaitable<void> {
    while (next < jobs.size()) {
      const std::size_t i = next++;
      results[i] = co_await cards_collect::card_for_thread(std::move(jobs[i]), titles, call);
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

asio::awaitable<void> collect_run(std::shared_ptr<const http_api::ApiState> state, CollectOptions options) {
  if (!state || !state->cards || !state->chat) co_return;
  app::cards::CardService& cards_service = *state->cards;
  auto deck_cards = co_await cards_service.deck().load_cards();
  if (!deck_cards) co_return;  // logged by the read
  const auto index = model_card_index(*deck_cards);
  if (options.call.tools.env("TAVREL_THREAD_ID")) co_return;
  if (cards_service.collect_running().exchange(true)) co_return;

  std::vector<json::Value> results;
  {
    RunFlag flag{cards_service.collect_running()};
    auto lock = CollectLock::take(options.lock_path);
    if (!lock) co_return;
    std::vector<cards_collect::CollectJob> jobs;
    if (auto threads = co_await state->chat->list_threads(kCollectThreads)) {
      for (auto& t : *threads) {
        json::Value thread = json::to_value(t);
        if (!wants_card(thread)) continue;
        auto messages = co_await state->chat->messages(t.id, std::nullopt, kCollectMessages);
        if (!messages) continue;
        std::vector<json::Value> values;
        values.reserve(messages->size());
        for (auto& m : *messages) values.push_back(json::to_value(m));
        if (auto job = job_for(std::move(thread), std::move(values), index)) jobs.push_back(std::move(*job));
      }
    }
    results = co_await call_cards(std::move(jobs), options.call);
  }

  std::vector<domain::Card> cards;
  for (const auto& r : results) {
    if (auto card = parse_collected_card(r)) cards.push_back(std::move(*card));
  }
  if (cards.empty()) co_return;
  const std::size_t n = cards.size();
  auto merged = co_await cards_service.add_cards(std::move(cards));
  if (!merged) {
    log::warn(kTarget, "카드 저장 실패", {{"error", merged.error().text}});
    co_return;
  }
  log::info(kTarget, "카드 수집", {{"n", static_cast<unsigned long>(n)}});
}

}  // namespace tavrel::adapters::http_cards
