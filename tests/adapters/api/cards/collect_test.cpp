#include "adapters/api/cards/collect.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

#include "adapters/cards/deck.hpp"
#include "adapters/cards/knowledge.hpp"
#include "app/cards/service.hpp"
#include "adapters/api/chat_hub_fixture.hpp"
#include "adapters/cards_collect/plan_cache.hpp"
#include "domain/cards/card_json.hpp"
#include "support/core/file_read.hpp"
#include "support/env_table.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrel::adapters::http_cards {
namespace {

using domain::Card;

using testing::ChatHub;

json::Value parse(std::string_view text) { return *json::parse(text); }

TEST(CollectSelection, ModelCardIndexAndCandidates) {
  std::vector<domain::Card> deck(4);
  deck[0].source = "tavrel", deck[0].source_ref = "t1:a", deck[0].options_by = "model";
  deck[1].source = "tavrel", deck[1].source_ref = "t2:b", deck[1].options_by = "model";
  deck[2].source = "tavrel", deck[2].source_ref = "t2:b", deck[2].options_by = "";
  deck[3].source = "kg", deck[3].source_ref = "t3:c", deck[3].options_by = "model";
  const auto index = model_card_index(deck);
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at("t2:b"), "");  // the later card wins

  const std::pair<const char*, bool> threads[] = {
      {R"({"id":"t","state":"idle","marks":{"archived":false}})", true},
      {R"({"id":"t","state":"failed","marks":{"archived":"true"}})", true},
      {R"({"id":"t","state":"idle","marks":{"archived":true}})", false},
      {R"({"id":"t","state":"running","marks":{}})", false},
      {R"({"id":7,"state":"idle","marks":{}})", false},
  };
  for (auto& [t, wanted] : threads) EXPECT_EQ(wants_card(parse(t)), wanted) << t;

  auto msg = [](std::string id, std::string author, std::string delivery) {
    return json::Value::object({{"id", std::move(id)}, {"author", std::move(author)}, {"delivery", std::move(delivery)}});
  };
  struct Case {
    const char* name;
    std::string thread_id;
    std::vector<json::Value> messages;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"newest done answer", "t9", {msg("a", "agent", "done"), msg("u", "user", "done"), msg("b", "agent", "done")}, "t9:b"},
      {"a failed answer after a done one", "t9", {msg("a", "agent", "done"), msg("b", "agent", "failed")}, "t9:a"},
      {"no done answer", "t9", {msg("u", "user", "done"), msg("b", "agent", "streaming")}, std::nullopt},
      {"the model made its card", "t1", {msg("a", "agent", "done")}, std::nullopt},
      {"a card not made by the model", "t2", {msg("b", "agent", "done")}, "t2:b"},
      {"an id that is not a text", "t9", {json::Value::object({{"id", 5}, {"author", "agent"}, {"delivery", "done"}})},
       "t9:"},
  };
  for (const auto& c : cases) {
    auto job = job_for(json::Value::object({{"id", c.thread_id}}), c.messages, index);
    EXPECT_EQ(job ? std::optional<std::string>(job->key) : std::nullopt, c.key) << c.name;
    if (job) {
      EXPECT_EQ(job->messages.size(), c.messages.size()) << c.name;
    }
  }
}

TEST(CollectSelection, CollectedCardsThatDoNotReadAreDroppedWithAWarning) {
  testing::LogCapture logs;
  EXPECT_FALSE(parse_collected_card(parse(R"({"source":"tavrel","source_ref":"k","title":"t","priority":1e12})")));
  EXPECT_EQ(logs.count("수집한 카드 형식이 어긋났다"), 1u);
  EXPECT_TRUE(parse_collected_card(parse(R"({"source":"tavrel","source_ref":"k","title":"t","priority":5})")));
}

TEST(CollectLockFile, ExclusiveWithoutWaitingAndNeverThroughALink) {
  testing::TempDir dir;
  const auto path = dir.path() / "collect.lock";
  testing::LogCapture logs;
  {
    auto first = CollectLock::take(path);
    ASSERT_TRUE(first);
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_FALSE(CollectLock::take(path));  // another open handle is another holder
    EXPECT_EQ(logs.count("다른 수집이 잠금을 쥐고 있다"), 1u);
  }
  EXPECT_TRUE(CollectLock::take(path));  // released with the handle

  const auto target = dir.path() / "target";
  std::ofstream(target) << "keep";
  const auto link = dir.path() / "planted.lock";
  std::filesystem::create_symlink(target, link);
  EXPECT_FALSE(CollectLock::take(link));
  EXPECT_EQ(logs.count("카드 수집 잠금 파일을 열지 못했다"), 1u);
  EXPECT_EQ(*read_whole_file(target), "keep");
}

// A collection run over the chat hub's threads, with the card model and curl faked.
class CollectRun : public ::testing::Test {
 protected:
  CollectRun() {
    std::filesystem::create_directories(hub.dir.path() / "home" / ".tavrel");
    hub.state.events = hub.bus;
    hub.state.cards = std::make_shared<app::cards::CardService>(app::cards::CardPorts{
        std::make_shared<cards::Deck>(cards::DeckOptions{hub.clock, testing::env_table({}), hub.dir.path()}),
        std::make_shared<cards::KgTool>(kg::KgRunner{testing::env_table({})}), hub.chat, hub.bus, hub.clock});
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
    auto state = std::make_shared<const http_api::ApiState>(hub.state);
    hub.run([&]() -> boost::asio::awaitable<bool> {
      co_await collect_run(state, options);
      co_return true;
    }());
  }
  std::vector<Card> deck() { return cards::read_deck(hub.dir.path() / "cards.json").cards; }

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
}  // namespace tavrel::adapters::http_cards
