#include "adapters/api/cards/routes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <optional>

#include <sys/stat.h>

#include "adapters/http/own_user.hpp"
#include "adapters/api/chat_hub_fixture.hpp"
#include "adapters/cards/deck.hpp"
#include "adapters/cards/knowledge.hpp"
#include "app/cards/service.hpp"
#include "domain/cards/card_json.hpp"
#include "domain/chat/thread_json.hpp"
#include "support/async/task.hpp"
#include "support/core/file_read.hpp"
#include "support/env_table.hpp"
#include "support/log_capture.hpp"
#include "support/slow_writes.hpp"

namespace tavrel::adapters::http_cards {
namespace {

using cards::Deck;
using cards::DeckOptions;
using cards::read_deck;
using cards::read_learning;
using domain::Card;
using testing::Answer;
using testing::ChatHub;
using namespace std::chrono_literals;

// The card service over a deck on the chat hub's clock, with the fake knowledge tool under a short time limit.
class CardRoutes : public ::testing::Test {
 protected:
  CardRoutes() {
    kg_answer = hub.dir.path() / "kg-answer.json";
    kg_log = hub.dir.path() / "kg.log";
    const std::string wrapper = (hub.dir.path() / "kg").string();
    std::ofstream(wrapper) << "#!/bin/sh\nFAKE_KG_ANSWER='" << kg_answer.string() << "' FAKE_KG_LOG='" << kg_log.string()
                           << "' exec " << TAVREL_TEST_FAKES << "/kg \"$@\"\n";
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    use_kg(wrapper, 10s);
    hub.state.events = hub.bus;
  }
  // A deck on the hub's clock whose knowledge tool is `program`, run under `limit`, writing through deck_writes.
  void use_kg(const std::string& program, std::chrono::milliseconds limit) {
    auto env = testing::env_table({{"TAVREL_KG_CMD", program}});
    DeckOptions options{hub.clock, env, hub.dir.path()};
    options.write_pause = deck_writes.pause();
    use_deck(std::move(options), kg::KgRunner{env, limit});
  }
  void use_deck(DeckOptions options, kg::KgRunner runner) {
    files = std::make_shared<Deck>(std::move(options));
    kg_tool = std::make_shared<cards::KgTool>(std::move(runner));
    use_service(true);
  }
  // The card service over the deck, with the hub's chat service or without one.
  void use_service(bool with_chat) {
    hub.state.cards = std::make_shared<app::cards::CardService>(
        app::cards::CardPorts{files, kg_tool, with_chat ? hub.chat : nullptr, hub.bus, hub.clock});
  }

  Answer post(const std::string& body) { return hub.send_json("POST", "/api/cards", body); }
  Answer swipe(const std::string& id, const std::string& body) {
    return hub.send_json("POST", "/api/cards/" + id + "/swipe", body);
  }
  std::vector<Card> stored() { return read_deck(hub.dir.path() / "cards.json").cards; }
  json::Value listing(const std::string& query = "") { return hub.call("GET", "/api/cards" + query).json; }
  void kg_answers(std::string_view json) { std::ofstream(kg_answer) << json; }

  ChatHub hub;
  testing::SlowWrites deck_writes{hub.dir.path() / "cards.json"};  // slows the deck's writes while a test holds it
  std::shared_ptr<Deck> files;
  std::shared_ptr<cards::KgTool> kg_tool;
  std::filesystem::path kg_answer;
  std::filesystem::path kg_log;
};

TEST_F(CardRoutes, ThreadCardsShowOnceTheirThreadsAreIdle) {
  auto one = hub.send_json("POST", "/api/threads", R"({"text":"첫 일"})").json.get("thread").get("id").as_string();
  auto two = hub.send_json("POST", "/api/threads", R"({"text":"둘째 일"})").json.get("thread").get("id").as_string();
  json::Value busy = listing();
  EXPECT_EQ(busy.get("running"), json::Value(2u));
  EXPECT_EQ(busy.get("total"), json::Value(0u));
  EXPECT_EQ(stored().size(), 2u);  // the stubs are stored while they are hidden

  hub.finish_turns();
  json::Value idle = listing();
  EXPECT_EQ(idle.get("running"), json::Value(0u));
  ASSERT_EQ(idle.get("cards").as_array().size(), 2u);
  for (const auto& c : idle.get("cards").as_array()) {
    EXPECT_EQ(c.get("source").as_string(), "tavrel");
    EXPECT_EQ(c.get("options").as_array().size(), 1u);  // the default option, ranked
    EXPECT_TRUE(c.get("options").as_array()[0].contains("fit"));
  }
  EXPECT_NE(idle.get("rev"), busy.get("rev"));
  EXPECT_EQ(listing("?limit=0").get("cards").as_array().size(), 0u);
  EXPECT_EQ(listing("?limit=0").get("total"), json::Value(2u));
  // The stored deck keeps its options as they were made.
  EXPECT_TRUE(stored()[0].options.empty());
  (void)one;
  (void)two;
}

TEST_F(CardRoutes, ARunningThreadCardComesBackAfterTheGraceAndOldClosedCardsArePruned) {
  auto thread = hub.send_json("POST", "/api/threads", R"({"text":"일"})").json.get("thread").get("id").as_string();
  hub.finish_turns();
  listing();
  Card card = stored().at(0);
  auto swiped = swipe(card.id, R"({"dir":"up"})");
  ASSERT_EQ(swiped.status, 200u) << swiped.body;
  EXPECT_EQ(swiped.json.get("card").get("thread_id").as_string(), thread);
  hub.finish_turns();
  hub.clock->advance(90'000 - (hub.clock->now_ms() - stored().at(0).updated_at_ms));
  listing();
  EXPECT_EQ(stored().at(0).status, domain::CardStatus::running);
  hub.clock->advance(1);
  listing();
  EXPECT_EQ(stored().at(0).status, domain::CardStatus::pending);

  ASSERT_EQ(post(R"({"source":"slack","source_ref":"m1","title":"닫을 카드"})").status, 200u);
  const std::string closed = stored().back().id;
  ASSERT_EQ(hub.call("POST", "/api/cards/" + closed + "/done").status, 200u);
  hub.clock->advance(1'209'600'000 - 1);
  ASSERT_EQ(post("[]").status, 200u);
  EXPECT_EQ(stored().back().id, closed);
  hub.clock->advance(1);
  ASSERT_EQ(post("[]").status, 200u);
  EXPECT_NE(stored().back().id, closed);
}

// The listing is written as text straight from the cards: it must be the compact value form, keys sorted at
// every level, as a parsed and rewritten copy of itself shows.
TEST_F(CardRoutes, TheListingIsTheCompactValueForm) {
  hub.send_json("POST", "/api/threads", R"({"text":"일 \"하나\""})");
  hub.finish_turns();
  ASSERT_EQ(post(R"([{"source":"github","source_ref":"pr-1","title":"검토 \u0001 ✓","priority":-3,)"
                 R"("options":[{"label":"a","kind":"reply","confidence":0.1,"fit":1e-7},{"label":"b"}],)"
                 R"("context":{"ask":"왜?","next_steps":["x"]},"due_ms":1700000000000,)"
                 R"("artifacts":[{"kind":"pr","url":"https://x/1","thumb":"https://x/t.png"}]},)"
                 R"({"source":"kg","source_ref":"k1","title":"공모전","tags":["t"],"url":"corvessa://a"}])")
                .status,
            200u);
  for (const std::string query : {"", "?all=1", "?limit=1"}) {
    const Answer answer = hub.call("GET", "/api/cards" + query);
    ASSERT_EQ(answer.status, 200u) << query;
    const auto parsed = json::parse(answer.body);
    ASSERT_TRUE(parsed) << answer.body;
    EXPECT_EQ(json::write(*parsed), answer.body) << query;
  }
  EXPECT_EQ(listing().get("cards").as_array().size(), 3u);
}

TEST_F(CardRoutes, ARefusedSendPutsTheCardBackToPending) {
  const std::string long_id(120, 'x');
  ASSERT_EQ(post(R"({"id":")" + long_id + R"(","source":"slack","source_ref":"m","title":"긴 id"})").status, 200u);
  auto refused = swipe(long_id, R"({"dir":"right"})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.json.get("error").as_string(), "client_id 는 128자까지 쓸 수 있어요");
  Card after = stored().at(0);
  EXPECT_EQ(after.status, domain::CardStatus::pending);
  EXPECT_EQ(after.decided, "right");
  EXPECT_EQ(listing().get("total"), json::Value(1u));
  // The refused swipe taught nothing; the user's next swipe on the card is learned, once.
  EXPECT_EQ(read_learning(hub.dir.path() / "card_prefs.json").learning.swipes, 0u);
  ASSERT_EQ(swipe(long_id, R"({"dir":"left"})").status, 200u);
  EXPECT_EQ(read_learning(hub.dir.path() / "card_prefs.json").learning.swipes, 1u);
  EXPECT_EQ(listing().get("learned"), json::Value(1u));
}

// A swipe whose deck save finds the file changed by another writer meanwhile (409) has not taken effect: it
// teaches nothing, and the user's next swipe on the card is learned once; for a swipe that sends as for one that
// does not.
TEST_F(CardRoutes, ASwipeRefusedForAChangedDeckIsLearnedOnceAtTheNextSwipe) {
  const auto learned = [&] { return read_learning(hub.dir.path() / "card_prefs.json").learning.swipes; };
  std::atomic<int> edits = 0;  // how many of the next saves find the deck changed
  auto env = testing::env_table({});
  DeckOptions options{hub.clock, env, hub.dir.path()};
  options.before_save_check = [&edits](const std::filesystem::path& path) {
    if (edits.load() == 0) return;
    --edits;
    // The other writer puts the same cards back as a new file.
    const auto copy = path.string() + ".other";
    std::filesystem::copy_file(path, copy);
    std::filesystem::rename(copy, path);
  };
  use_deck(std::move(options), kg::KgRunner{env, 10s});
  for (const std::string dir : {"left", "right"}) {
    SCOPED_TRACE(dir);
    std::filesystem::remove(hub.dir.path() / "card_prefs.json");
    const std::string id = "c-" + dir;
    ASSERT_EQ(post(R"({"id":")" + id + R"(","source":"slack","source_ref":")" + id + R"(","title":"t"})").status, 200u);
    edits = 1;
    auto refused = swipe(id, R"({"dir":")" + dir + R"("})");
    EXPECT_EQ(refused.status, 409u);
    EXPECT_EQ(refused.body, R"({"error":"카드 목록이 그사이 바뀌었어요. 목록을 새로 고쳐 주세요"})");
    EXPECT_EQ(edits.load(), 0);
    EXPECT_EQ(learned(), 0u);
    auto again = swipe(id, R"({"dir":")" + dir + R"("})");
    ASSERT_EQ(again.status, 200u) << again.body;
    EXPECT_EQ(learned(), 1u);
  }
  // The refused swipe sent nothing: one message of the card's work (and its answer) in the thread.
  for (const Card& c : stored()) {
    if (c.id == "c-right") {
      EXPECT_EQ(hub.run(hub.chat->messages(c.thread_id.value_or(""), std::nullopt, 10))->size(), 2u);
    }
  }
}

// A learning file that can be neither read nor written leaves the swipe as it took effect: 200, and the WARNs say
// why.
TEST_F(CardRoutes, ALearningFileThatCannotBeWrittenLeavesTheSwipeDone) {
  ASSERT_EQ(post(R"({"id":"c1","source":"slack","source_ref":"m","title":"t"})").status, 200u);
  std::filesystem::create_directory(hub.dir.path() / "card_prefs.json");
  testing::LogCapture log;
  auto done = swipe("c1", R"({"dir":"left"})");
  EXPECT_EQ(done.status, 200u) << done.body;
  EXPECT_EQ(stored().at(0).status, domain::CardStatus::dismissed);
  auto unread = log.matching("card_prefs.json 을 읽을 수 없다 — 빈 표로 본다");
  ASSERT_FALSE(unread.empty());
  EXPECT_NE(unread.back().find("카드 학습 파일 자리에 보통 파일이 아닌 것이 있어요 (폴더)"), std::string::npos) << unread.back();
  auto unsaved = log.matching("card_prefs.json 을 저장하지 못했다");
  ASSERT_EQ(unsaved.size(), 1u);
  EXPECT_NE(unsaved[0].find("Is a directory"), std::string::npos) << unsaved[0];
}

// A swipe that sends is learned once its send went through.
TEST_F(CardRoutes, ASwipeThatSendsIsLearnedOnceSent) {
  ASSERT_EQ(post(R"({"id":"c1","source":"slack","source_ref":"m","title":"보낼 카드"})").status, 200u);
  auto sent = swipe("c1", R"({"dir":"right"})");
  ASSERT_EQ(sent.status, 200u) << sent.body;
  EXPECT_EQ(read_learning(hub.dir.path() / "card_prefs.json").learning.swipes, 1u);
}

// The learning after a send belongs to the swipe, not to its request: a handler cancelled (a reset stream, a closed
// connection) after its send went through, while the learning waits for the deck, still has the swipe learned once.
TEST_F(CardRoutes, ASwipeCancelledAfterItsSendIsStillLearnedOnce) {
  ASSERT_EQ(post(R"({"id":"c1","source":"slack","source_ref":"m","title":"보낼 카드"})").status, 200u);
  const auto learned = [&] { return read_learning(hub.dir.path() / "card_prefs.json").learning.swipes; };
  std::shared_ptr<Deck> deck = files;
  std::shared_ptr<app::cards::CardService> service = hub.state.cards;
  std::atomic<int> writes = 0;
  std::promise<void> write_may_end;
  std::optional<testing::SlowWrites::Hold> slow;
  slow.emplace(deck_writes.hold(writes, write_may_end.get_future().share()));

  http::Request request;
  request.method = "POST";
  request.path = "/api/cards/c1/swipe";
  request.headers.add("authorization", "Bearer " + std::string(testing::kHubToken));
  request.headers.add("content-type", "application/json");
  request.body = R"({"dir":"right"})";
  request.peer = "127.0.0.1";
  tavrel::testing::from_own_user(request);
  const http::Router routes = http_api::api_routes(std::make_shared<const http_api::ApiState>(hub.state));
  auto handler = async::Task::spawn(
      hub.io.get_executor(), [&]() -> boost::asio::awaitable<void> { (void)co_await routes.dispatch(request); },
      "swipe");
  // The swipe's save is under way, so its hold is taken: another holder queues behind it and gets the deck next,
  // before the learning after the send.
  ASSERT_TRUE(hub.drive([&] { return writes.load() == 1; }));
  std::optional<Result<Deck::Hold>> other;
  boost::asio::co_spawn(
      hub.io, [&]() -> boost::asio::awaitable<void> { other.emplace(co_await deck->hold()); }, boost::asio::detached);
  hub.settle();
  write_may_end.set_value();
  ASSERT_TRUE(hub.drive([&] { return other.has_value(); }));
  ASSERT_TRUE(*other);
  // The message is sent and the learning waits for the deck: the handler is cancelled now.
  ASSERT_TRUE(hub.drive([&] { return deck->waiting() == 1; }));
  EXPECT_EQ(hub.call("GET", "/api/threads").json.get("threads").size(), 1u);
  handler.abort();
  hub.settle();
  EXPECT_EQ(learned(), 0u);
  other.reset();
  // The caller that left waits for the swipe it began (the hub finishes it), then goes.
  ASSERT_TRUE(hub.drive([&] { return handler.finished(); }));
  hub.drive([&] { return learned() > 0 && service->sweeps().running() == 0; });
  EXPECT_EQ(learned(), 1u);
  slow.reset();
}

// A swipe that sends answers with the thread its message went to, as the chat service holds it, and the card
// follows that thread.
TEST_F(CardRoutes, ASwipeThatSendsAnswersWithItsThreadAndTheCardFollowsIt) {
  ASSERT_EQ(post(R"({"id":"c1","source":"slack","source_ref":"m","title":"보낼 카드"})").status, 200u);
  auto sent = swipe("c1", R"({"dir":"right"})");
  ASSERT_EQ(sent.status, 200u) << sent.body;
  const json::Value& thread = sent.json.get("thread");
  ASSERT_TRUE(thread.is_object()) << sent.body;
  const std::string id = thread.get("id").as_string();
  EXPECT_EQ(sent.json.get("card").get("thread_id").as_string(), id);
  EXPECT_EQ(stored().at(0).thread_id, id);
  auto held = hub.run(hub.chat->thread(id));
  ASSERT_TRUE(held && *held);
  EXPECT_EQ(thread.get("state"), json::to_value(**held).get("state"));
  EXPECT_EQ(hub.run(hub.chat->messages(id, std::nullopt, 10))->size(), 2u);  // the card's work and its answer
}

// A swipe whose send is refused answers the refusal as the send routes would and never leaves the card running:
// it is open again, or gone with its thread.
TEST_F(CardRoutes, ARefusedSwipeSendAnswersTheRefusalAndReopensTheCard) {
  struct Case {
    std::string name;
    std::function<std::string()> card;  // makes the card and gives its id
    bool chat = true;                   // whether the hub has a chat service
    bool card_stays = true;             // false: the card goes with its thread when the deck is told
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"its thread is gone",
       [&] {
         // The card of a thread, whose thread is deleted before the swipe.
         const std::string thread =
             hub.send_json("POST", "/api/threads", R"({"text":"일"})").json.get("thread").get("id").as_string();
         hub.finish_turns();
         listing();
         EXPECT_EQ(hub.call("DELETE", "/api/threads/" + thread).status, 204u);
         return stored().at(0).id;
       },
       true, false, 404, R"({"error":"갈래가 없어졌어요. 목록을 새로 고쳐 주세요"})"},
      {"no chat service",
       [&] {
         EXPECT_EQ(post(R"({"id":"nochat","source":"slack","source_ref":"m2","title":"t"})").status, 200u);
         return std::string("nochat");
       },
       false, true, 503, R"({"error":"대화 서비스가 없습니다"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.card();
    if (!c.chat) {
      hub.state.chat = nullptr;
      use_service(false);
    }
    auto refused = swipe(id, R"({"dir":"up"})");
    hub.state.chat = hub.chat;
    use_service(true);
    EXPECT_EQ(refused.status, c.status);
    EXPECT_EQ(refused.body, c.body);
    bool found = false;
    for (const Card& card : stored()) {
      if (card.id != id) continue;
      found = true;
      EXPECT_EQ(card.status, domain::CardStatus::pending);
      EXPECT_EQ(card.decided, "up");
    }
    EXPECT_EQ(found, c.card_stays);
  }
  EXPECT_EQ(hub.call("GET", "/api/threads").json.get("threads").size(), 0u);
}

// Something at the deck path that is not a readable file answers with the problem at once; nothing is renamed.
TEST_F(CardRoutes, ADeckPathThatIsNoFileIsAnErrorAnswerAndStaysInPlace) {
  const auto path = hub.dir.path() / "cards.json";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  const Answer listed = hub.call("GET", "/api/cards");
  const Answer swiped = swipe("c1", R"({"dir":"left"})");
  const Answer posted = post(R"({"source":"slack","source_ref":"m","title":"t"})");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  for (const Answer* a : {&listed, &swiped, &posted}) {
    EXPECT_EQ(a->status, 500u) << a->body;
    EXPECT_EQ(a->json.get("error").as_string(), "카드 파일 자리에 보통 파일이 아닌 것이 있어요 (FIFO)");
  }
  EXPECT_TRUE(std::filesystem::is_fifo(path));
  for (const auto& entry : std::filesystem::directory_iterator(hub.dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".bad-"), std::string::npos) << entry.path();
  }
}

TEST_F(CardRoutes, UploadsThatWouldShareAnIdAreRefusedWhole) {
  ASSERT_EQ(post(R"({"id":"c1","source":"slack","source_ref":"m1","title":"a"})").status, 200u);
  const std::string_view clashing[] = {
      R"({"id":"c1","source":"slack","source_ref":"m2","title":"b"})",
      R"([{"id":"c9","source":"slack","source_ref":"m3","title":"b"},{"id":"c9","source":"slack","source_ref":"m4","title":"c"}])",
      R"({"id":"kg-stale","source":"kg","source_ref":"a1","title":"d"})",
  };
  const std::string before = *read_whole_file(hub.dir.path() / "cards.json");
  for (std::string_view body : clashing) {
    auto a = post(std::string(body));
    EXPECT_EQ(a.status, 400u) << body;
    EXPECT_TRUE(a.json.get("error").as_string().starts_with("카드 id `")) << a.body;
    EXPECT_EQ(*read_whole_file(hub.dir.path() / "cards.json"), before) << body;
  }
  // The same card again is a merge, not a clash.
  auto same = post(R"({"id":"c1","source":"slack","source_ref":"m1","title":"a2"})");
  EXPECT_EQ(same.status, 200u);
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(CardRoutes, TheKnowledgeToolDecidesKgCardsAndItsFailuresChangeNothing) {
  ASSERT_EQ(post(R"({"source":"kg","source_ref":"a17","title":"약속","options_by":"kg",)"
                 R"("options":[{"label":"끝냄","kind":"close","action":"kg:done"}]})").status, 200u);
  const std::string id = stored().at(0).id;
  struct Case {
    const char* what;
    std::string answer;
    unsigned status;
    std::string error;
  };
  const Case cases[] = {
      {"refused", R"({"stdout": "{\"ok\": false, \"error\": \"없는 항목\"}"})", 502, "없는 항목"},
      {"refused without a text", R"({"stdout": "{\"ok\": 1}"})", 502, "kg 가 받아 주지 않았어요"},
      {"not json", R"({"stdout": "oops", "stderr": "first\nlast line\r\n"})", 502, "last line"},
      {"nothing", R"({})", 502, "kg 답을 읽지 못했어요"},
  };
  const std::string before = *read_whole_file(hub.dir.path() / "cards.json");
  for (const Case& c : cases) {
    kg_answers(c.answer);
    auto a = swipe(id, R"({"dir":"right"})");
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.json.get("error").as_string(), c.error) << c.what;
    EXPECT_EQ(*read_whole_file(hub.dir.path() / "cards.json"), before) << c.what;
  }
  // A tool that does not answer in time is stopped.
  kg_answers(R"({"sleep": 30, "stdout": "{\"ok\": true}"})");
  use_kg((hub.dir.path() / "kg").string(), 300ms);
  auto late = swipe(id, R"({"dir":"left"})");
  EXPECT_EQ(late.status, 502u);
  EXPECT_EQ(late.json.get("error").as_string(), "kg 가 30초 넘게 답하지 않아요. 조금 뒤에 다시 해 주세요");
  EXPECT_EQ(*read_whole_file(hub.dir.path() / "cards.json"), before);
  EXPECT_FALSE(std::filesystem::exists(hub.dir.path() / "card_prefs.json"));
  use_kg((hub.dir.path() / "kg").string(), 10s);

  kg_answers(R"({"stdout": "{\"ok\": true, \"until_ms\": 5}"})");
  auto snoozed = swipe(id, R"({"dir":"right","note":"  이유  "})");
  ASSERT_EQ(snoozed.status, 200u) << snoozed.body;
  EXPECT_EQ(snoozed.json.get("card").get("status").as_string(), "snoozed");
  EXPECT_EQ(snoozed.json.get("card").get("snooze_until_ms"), json::Value(5));
  EXPECT_FALSE(snoozed.json.contains("thread"));
  const std::string log = *read_whole_file(kg_log);
  EXPECT_NE(log.rfind(R"({"argv": ["card", "a17", "done", "--why=이유", "--json"]})"), std::string::npos) << log;
}

}  // namespace
}  // namespace tavrel::adapters::http_cards
