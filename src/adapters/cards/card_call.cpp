#include "adapters/cards/card_call.hpp"

#include "adapters/cards/collect_lock.hpp"
#include "adapters/cards_collect/probe.hpp"

namespace tavrel::adapters::cards {

namespace {

class CollectRun final : public app::cards::CardCall::Run {
 public:
  explicit CollectRun(const cards_collect::CardCall& call) : call_(call) {}
  boost::asio::awaitable<json::Value> card_for(app::cards::CollectJob job) override {
    co_return co_await cards_collect::card_for_thread(std::move(job), titles_, call_);
  }

 private:
  const cards_collect::CardCall& call_;
  cards_collect::TitleCache titles_;
};

}  // namespace

bool CollectCardCall::inside_turn() const { return call_.tools.env("TAVREL_THREAD_ID").has_value(); }

std::unique_ptr<app::cards::CardCall::Run> CollectCardCall::start_run() { return std::make_unique<CollectRun>(call_); }

app::cards::CollectPorts collect_ports(CollectOptions options) {
  return {std::make_shared<CollectCardCall>(std::move(options.call)),
          std::make_shared<FileCollectLocks>(std::move(options.lock_path))};
}

}  // namespace tavrel::adapters::cards
