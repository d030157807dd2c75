#include "adapters/api/cards/worker.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapters/cards/deck.hpp"
#include "adapters/cards/knowledge.hpp"
#include "app/cards/service.hpp"
#include "adapters/api/chat_hub_fixture.hpp"
#include "app/chat/service.hpp"
#include "support/env_table.hpp"
#include "support/log_capture.hpp"

namespace tavrel::adapters::http_cards {
namespace {

using domain::Card;

using testing::ChatHub;

TEST(CardsWorker, WakeTest) {
  using namespace domain::chat_event;
  Batch batch;
  EXPECT_TRUE(worker_wakes(ThreadOpened{}, batch));
  EXPECT_TRUE(worker_wakes(ThreadUpdated{}, batch));
  EXPECT_TRUE(worker_wakes(MessageEnded{"t", "m1", false, {}}, batch));
  EXPECT_TRUE(batch.empty());
  EXPECT_TRUE(worker_wakes(MessageEnded{"t", "m2", true, {}}, batch));
  EXPECT_TRUE(worker_wakes(MessageEnded{"t", "m2", true, {}}, batch));
  EXPECT_FALSE(worker_wakes(CardsUpdated{}, batch));
  EXPECT_FALSE(worker_wakes(MessageStarted{}, batch));
  EXPECT_EQ(batch, (Batch{{"t", "m2"}, {"t", "m2"}}));
}

// The worker on the chat hub's bus, with a short settle delay and the card model faked.
class WorkerRun : public ::testing::Test {
 protected:
  WorkerRun() {
    std::filesystem::create_directories(hub.dir.path() / "home" / ".tavrel");
    hub.state.events = hub.bus;
    hub.state.cards = std::make_shared<app::cards::CardService>(app::cards::CardPorts{
        std::make_shared<cards::Deck>(cards::DeckOptions{hub.clock, testing::env_table({}), hub.dir.path()}),
        std::make_shared<cards::KgTool>(kg::KgRunner{testing::env_table({})}), hub.chat, hub.bus, hub.clock});
    options.settle_ms = 20;
    options.collect.lock_path = hub.dir.path() / "collect.lock";
    options.collect.call.tools.env = testing::env_table({{"HOME", (hub.dir.path() / "home").string()}});
    options.collect.call.tools.run = [this](async::Command cmd,
                                            async::RunOptions) -> boost::asio::awaitable<Result<async::Output>> {
      if (cmd.program == "curl") co_return fail(Error::upstream("no curl"));
      ++model_runs;
      async::Output out;
      out.out = R"({"options":[{"label":"하자","kind":"execute"}]})";
      co_return out;
    };
  }
  std::atomic<bool>& collect_running() { return hub.state.cards->collect_running(); }
  ~WorkerRun() override {
    worker.abort();
    hub.drive([&] { return worker.finished() && !collect_running().load(); });
  }
  void start() {
    std::shared_ptr<app::BusReceiver<app::SharedEvent>> events = hub.bus->subscribe();
    worker = async::Task::spawn(hub.io.get_executor(),
                                cards_worker(std::make_shared<const http_api::ApiState>(hub.state), events, options),
                                "cards-worker");
  }
  std::string thread(const std::string& json_text) {
    return hub.send_json("POST", "/api/threads", R"({"text":")" + json_text + R"("})")
        .json.get("thread").get("id").as_string();
  }
  bool archived(const std::string& id) { return (*hub.run(hub.chat->thread(id)))->marks.archived; }

  ChatHub hub;
  WorkerOptions options;
  async::Task worker;
  int model_runs = 0;
};

TEST_F(WorkerRun, ArchivesAThreadWhoseAnswerReportsAFinishedSubmission) {
  start();
  testing::LogCapture logs;
  const std::string done = thread("결과를 보냈다\\n**제출상태：완료**\\n\\n");
  const std::string far = thread("제출상태：완료\\n1\\n2\\n3\\n4\\n5\\n6");
  hub.finish_turns();
  EXPECT_TRUE(hub.drive([&] { return archived(done); }));
  hub.drive([&] { return false; }, std::chrono::milliseconds(100));
  EXPECT_FALSE(archived(far));
  // The echo engine repeats the question, so the question and its answer both carry the marker: a line each.
  EXPECT_EQ(logs.count("제출 완료 표지 — 갈래를 보관했다"), 2u);
  for (const auto& line : logs.matching("제출 완료 표지")) EXPECT_EQ(line.find(far), std::string::npos) << line;
  EXPECT_EQ(model_runs, 0);  // collection is off
}

TEST_F(WorkerRun, ABurstOfAnswersStartsOneRun) {
  options.collect_enabled = true;
  // The burst is two answers within the worker's own settle time: with the fixture's short one, a loaded machine
  // finishing the second answer later would leave it to a next run that never comes.
  options.settle_ms = kSettleMs;
  start();
  testing::LogCapture logs;
  thread("하나");
  thread("둘");
  hub.finish_turns();
  auto model_cards = [&] {
    const auto deck = cards::read_deck(hub.dir.path() / "cards.json").cards;
    return std::count_if(deck.begin(), deck.end(), [](const Card& c) { return c.options_by == "model"; });
  };
  // Bounded by the run's end, not by a fixed pause: a loaded machine may take longer to write the deck.
  EXPECT_TRUE(hub.drive([&] { return model_cards() == 2; }));
  hub.drive([&] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(model_runs, 2);
  EXPECT_EQ(logs.count("카드 수집"), 1u);
  EXPECT_EQ(model_cards(), 2);
}

}  // namespace
}  // namespace tavrel::adapters::http_cards
