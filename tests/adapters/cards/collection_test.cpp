// The cards worker and the collection run of the card service over the real adapters: the deck files, the card
// call of card collection (its programs faked), the collection lock and the chat hub's threads and bus.
#include "app/cards/collect.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapters/api/chat_hub_fixture.hpp"
#include "adapters/cards/card_call.hpp"
#include "adapters/cards/deck.hpp"
#include "adapters/cards/knowledge.hpp"
#include "app/cards/service.hpp"
#include "app/cards/worker.hpp"
#include "app/chat/service.hpp"
#include "domain/cards/card_json.hpp"
#include "support/env_table.hpp"
#include "support/log_capture.hpp"

namespace tavrel::adapters::cards {
namespace {

using app::cards::collect_run;
using app::cards::cards_worker;
using app::cards::kSettleMs;
using app::cards::WorkerOptions;
using domain::Card;
using testing::ChatHub;

// The card service over a deck in the hub's folder, on the hub's clock, chat service and bus.
std::shared_ptr<app::cards::CardService> card_service(ChatHub& hub) {
  return std::make_shared<app::cards::CardService>(app::cards::CardPorts{
      std::make_shared<Deck>(DeckOptions{hub.clock, testing::env_table({}), hub.dir.path()}),
      std::make_shared<KgTool>(kg::KgRunner{testing::env_table({})}), hub.chat, hub.bus, hub.clock});
}

// The worker on the chat hub's bus, with a short settle delay and the card model faked.
class WorkerRun : public ::testing::Test {
 protected:
  WorkerRun() {
    std::filesystem::create_directories(hub.dir.path() / "home" / ".tavrel");
    hub.state.events = hub.bus;
    hub.state.cards = card_service(hub);
    options.settle_ms = 20;
    collect.lock_path = hub.dir.path() / "collect.lock";
    collect.call.tools.env = testing::env_table({{"HOME", (hub.dir.path() / "home").string()}});
    collect.call.tools.run = [this](async::Command cmd,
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
    options.collect = collect_ports(collect);
    worker = async::Task::spawn(hub.io.get_executor(), cards_worker(hub.state.cards, events, options), "cards-worker");
  }
  std::string thread(const std::string& json_text) {
    return hub.send_json("POST", "/api/threads", R"({"text":")" + json_text + R"("})")
        .json.get("thread").get("id").as_string();
  }
  bool archived(const std::string& id) { return (*hub.run(hub.chat->thread(id)))->marks.archived; }

  ChatHub hub;
  CollectOptions collect;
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
    const auto deck = read_deck(hub.dir.path() / "cards.json").cards;
    return std::count_if(deck.begin(), deck.end(), [](const Card& c) { return c.options_by == "model"; });
  };
  // Bounded by the run's end, not by a fixed pause: a loaded machine may take longer to write the deck.
  EXPECT_TRUE(hub.drive([&] { return model_cards() == 2; }));
  hub.drive([&] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(model_runs, 2);
  EXPECT_EQ(logs.count("카드 수집"), 1u);
  EXPECT_EQ(model_cards(), 2);
}

// A collection run over the chat hub's threads, with the card model and curl faked.
class CollectRun : public ::testing::Test {
 protected:
  CollectRun() {
    std::filesystem::create_directories(hub.dir.path() / "home" / ".tavrel");
    hub.state.events = hub.bus;
    hub.state.cards = card_service(hub);
    options.lock_path = hub.dir.path() / "collect.lock";
    set_env({});
  }
  std::atomic<bool>& collect_running() { return hub.state.cards->collect_running(); }
  void set_env(std::map<std::string, std::string> extra) {
    extra["HOME"] = (hub.dir.path() / "home").string();
    options.call.tools.env = testing::env_table(extra);
    options.call.tools.run = [this](async::Command cmd,
                                    async::RunOptions) -> boost::asio::awaitable<Result<async::Output>> {
      if (cmd.program == "curl") co_return fail(Error::upstream("no curl"));
      ++model_runs;
      in_flight_max = std::max(in_flight_max, ++in_flight);
      async::Output out;
      out.out = R"({"ask":"할까?","options":[{"label":"하자","kind":"execute"}],"priority":70})";
      // Waits a little for the other calls of the run to start (as many as it lets run at once) before ending.
      boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
      for (int i = 0; i < 100 && in_flight < 4; ++i) {
        tick.expires_after(std::chrono::milliseconds(2));
        co_await tick.async_wait(boost::asio::use_awaitable);
      }
      --in_flight;
      co_return out;
    };
  }
  std::string thread(const std::string& text) {
    return hub.send_json("POST", "/api/threads", R"({"text":")" + text + R"("})").json.get("thread").get("id").as_string();
  }
  void run() {
    app::cards::CollectPorts ports = collect_ports(options);
    hub.run([&]() -> boost::asio::awaitable<bool> {
      co_await collect_run(hub.state.cards, ports);
      co_return true;
    }());
  }
  std::vector<Card> deck() { return read_deck(hub.dir.path() / "cards.json").cards; }

  ChatHub hub;
  CollectOptions options;
  int model_runs = 0;
  int in_flight = 0;
  int in_flight_max = 0;
};

TEST_F(CollectRun, MakesOneModelCardPerAnsweredThreadOnce) {
  const std::string a = thread("첫 일");
  const std::string b = thread("둘째 일");
  hub.finish_turns();
  testing::LogCapture logs;
  run();
  EXPECT_EQ(model_runs, 2);
  auto cards = deck();
  ASSERT_EQ(cards.size(), 2u);
  for (const auto& c : cards) {
    EXPECT_EQ(c.source, "tavrel");
    EXPECT_EQ(c.options_by, "model");
    EXPECT_TRUE(c.source_ref.starts_with(c.group + ":"));
    EXPECT_EQ(c.priority, 70);
    EXPECT_FALSE(c.id.empty());
  }
  EXPECT_EQ(logs.count("카드 수집"), 1u);
  EXPECT_FALSE(collect_running().load());

  // Again: every answer has its model card, so nothing is asked and nothing changes.
  run();
  EXPECT_EQ(model_runs, 2);
  EXPECT_EQ(deck(), cards);
  (void)a;
  (void)b;
}

TEST_F(CollectRun, AtMostFourCardCallsAtOnce) {
  for (int i = 0; i < 6; ++i) thread("일 " + std::to_string(i));
  hub.finish_turns();
  run();
  EXPECT_EQ(model_runs, 6);
  EXPECT_EQ(in_flight_max, 4);
  EXPECT_EQ(deck().size(), 6u);
}

TEST_F(CollectRun, GuardsEndTheRunQuietly) {
  thread("일");
  hub.finish_turns();

  set_env({{"TAVREL_THREAD_ID", ""}});
  run();
  EXPECT_EQ(model_runs, 0);

  set_env({});
  collect_running().store(true);  // another run of this process
  run();
  EXPECT_EQ(model_runs, 0);
  collect_running().store(false);

  {
    const int fd = ::open(options.lock_path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);  // another process's run
    run();
    EXPECT_EQ(model_runs, 0);
    EXPECT_FALSE(collect_running().load());
    ::close(fd);
  }
  EXPECT_TRUE(deck().empty());
  run();
  EXPECT_EQ(model_runs, 1);
}

}  // namespace
}  // namespace tavrel::adapters::cards
