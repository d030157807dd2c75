#include "app/cards/service.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "app/chat/pipeline_fixture.hpp"
#include "app/fakes/gate.hpp"
#include "domain/cards/rules.hpp"

namespace tavrel::app::cards {
namespace {

using domain::CardStatus;
using domain::Swipe;

// The deck in memory: a hold sees the cards as they are; the saves whose numbers are in `refused` (counted from 1)
// fail as a save does that finds the deck changed by another writer, and leave it as it was.
class MemoryDeck final : public DeckStore {
 public:
  std::vector<Card> cards;
  CardLearning learning;
  std::set<int> refused;
  int saves = 0;
  // Awaited before the save of its number (counted from 1): a moment the test acts in.
  std::map<int, std::function<boost::asio::awaitable<void>()>> before_save;

  boost::asio::awaitable<Result<DeckHold>> hold() override {
    co_return DeckHold(cards, now, std::make_unique<Files>(*this));
  }
  boost::asio::awaitable<Result<std::vector<Card>>> load_cards() override { co_return cards; }
  boost::asio::awaitable<CardLearning> load_learning() override { co_return learning; }
  std::int64_t now = 0;

 private:
  class Files final : public DeckHold::Files {
   public:
    explicit Files(MemoryDeck& deck) : deck_(deck) {}
    boost::asio::awaitable<Result<void>> save(const std::vector<Card>& cards) override {
      const int number = ++deck_.saves;
      if (auto pause = deck_.before_save.find(number); pause != deck_.before_save.end()) co_await pause->second();
      if (deck_.refused.contains(number)) co_return fail(Error::conflict("changed meanwhile"));
      deck_.cards = cards;
      co_return ok();
    }
    boost::asio::awaitable<CardLearning> load_learning(std::int64_t) override { co_return deck_.learning; }
    boost::asio::awaitable<Result<void>> save_learning(CardLearning learning) override {
      deck_.learning = std::move(learning);
      co_return ok();
    }
    void release() override {}

   private:
    MemoryDeck& deck_;
  };
};

// The tool answers every decision with `answer` and keeps what it was asked.
class RecordingKg final : public KnowledgeTool {
 public:
  json::Value answer = json::Value::object({{"ok", true}});
  std::vector<std::vector<std::string>> asked;  // ref, verb, note
  boost::asio::awaitable<Result<json::Value>> decide(std::string ref, std::string verb,
                                                     std::optional<std::string> note) override {
    asked.push_back({std::move(ref), std::move(verb), note.value_or("")});
    co_return answer;
  }
};

SwipeInput swipe_input(Swipe dir, std::optional<std::uint64_t> option = {},
                       std::optional<std::string> option_label = {}) {
  return SwipeInput{dir, option, std::nullopt, std::nullopt, std::move(option_label)};
}

Card card(std::string id, std::string source = "slack") {
  Card c;
  c.id = id;
  c.source = std::move(source);
  c.source_ref = id;
  c.title = "제목 " + id;
  return c;
}

// The card service over the memory deck, the recording tool and the pipeline's chat service and clock.
class CardServiceTest : public ::testing::Test {
 protected:
  CardServiceTest() {
    deck->now = p.clock->now_ms();
    cards = std::make_shared<CardService>(CardPorts{deck, kg, p.svc, p.bus, p.clock});
  }
  Result<Swiped> swipe(std::string id, SwipeInput input) { return p.run(cards->swipe(std::move(id), std::move(input))); }
  const Card& stored(std::string_view id) {
    for (const Card& c : deck->cards) {
      if (c.id == id) return c;
    }
    throw std::runtime_error("no such card");
  }

  testing::Pipeline p;
  std::shared_ptr<MemoryDeck> deck = std::make_shared<MemoryDeck>();
  std::shared_ptr<RecordingKg> kg = std::make_shared<RecordingKg>();
  std::shared_ptr<CardService> cards;
};

// The link of a sent card to its thread is made again on the fresh deck when another writer changed it meanwhile,
// a few times at most: the message is sent once either way.
TEST_F(CardServiceTest, ASentCardIsLinkedToItsThreadThoughTheDeckChangedMeanwhile) {
  struct Case {
    const char* name;
    std::set<int> refused;  // the swipe's own save is the first, the link's the next ones
    bool linked;
  };
  const Case cases[] = {
      {"no change", {}, true},
      {"changed once", {2}, true},
      {"changed twice", {2, 3}, true},
      {"changed at every try", {2, 3, 4}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deck->cards = {card(c.name)};
    deck->saves = 0;
    deck->refused = c.refused;
    auto swiped = swipe(c.name, swipe_input(Swipe::up));
    const Card& after = stored(c.name);
    EXPECT_EQ(after.status, CardStatus::running);
    if (c.linked) {
      ASSERT_TRUE(swiped) << swiped.error().text;
      const auto& done = std::get<CardSwiped>(*swiped);
      ASSERT_TRUE(done.sent && done.thread);
      EXPECT_EQ(after.thread_id, done.thread->id);
      EXPECT_EQ(done.card.thread_id, done.thread->id);
    } else {
      ASSERT_FALSE(swiped);
      EXPECT_EQ(swiped.error().kind, ErrorKind::conflict);
      EXPECT_FALSE(after.thread_id);
    }
  }
  EXPECT_EQ(p.run(p.svc->list_threads(10))->size(), std::size(cases));
}

// A hub stopped at any step of a swipe that sends to a new thread: the next start leaves the card whole, either not
// sent (pending again, its work in no thread) or running and linked to the one thread that has its work.
TEST_F(CardServiceTest, TheNextStartMendsASwipeCutAtEachStep) {
  struct Case {
    const char* name;
    std::function<void(testing::Pipeline&, MemoryDeck&, std::shared_ptr<testing::Gate>)> hold;
    bool sent;
  };
  auto on_db = [](const char* op) {
    return [op](testing::Pipeline& p, MemoryDeck&, std::shared_ptr<testing::Gate> gate) {
      std::lock_guard lk(p.db->mu);
      p.db->pause_next[op] = [gate]() -> boost::asio::awaitable<void> { co_await gate->wait(); };
    };
  };
  auto on_save = [](int number) {
    return [number](testing::Pipeline&, MemoryDeck& deck, std::shared_ptr<testing::Gate> gate) {
      deck.before_save[number] = [gate]() -> boost::asio::awaitable<void> { co_await gate->wait(); };
    };
  };
  const Case cases[] = {
      {"before the card is saved", on_save(1), false},
      {"before the send claims its client id", on_db("claim_client_send"), false},
      {"before the send's one write", on_db("open_turn"), false},
      {"before the link", on_save(2), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Pipeline hub;
    auto cut_deck = std::make_shared<MemoryDeck>();
    cut_deck->now = hub.clock->now_ms();
    cut_deck->cards = {card("c1")};
    auto gate = std::make_shared<testing::Gate>();
    c.hold(hub, *cut_deck, gate);
    auto before = std::make_shared<CardService>(CardPorts{cut_deck, kg, hub.svc, hub.bus, hub.clock});
    auto cut = hub.start(before->swipe("c1", swipe_input(Swipe::up)));
    hub.settle();
    ASSERT_FALSE(cut->has_value());
    // A swipe of this run is the run's to finish: a mend leaves its card as it is.
    const Card held = cut_deck->cards.front();
    hub.run_void(before->mend_cut_swipes());
    EXPECT_EQ(cut_deck->cards.front(), held);
    // The next start, later, over what the stop left.
    hub.advance(1000);
    cut_deck->now = hub.clock->now_ms();
    cut_deck->before_save.clear();
    auto after = std::make_shared<CardService>(CardPorts{cut_deck, kg, hub.svc, hub.bus, hub.clock});
    hub.run_void(after->mend_cut_swipes());
    const Card& mended = cut_deck->cards.front();
    auto threads = hub.run(hub.svc->list_threads(10));
    ASSERT_TRUE(threads);
    if (c.sent) {
      EXPECT_EQ(mended.status, CardStatus::running);
      ASSERT_EQ(threads->size(), 1u);
      EXPECT_EQ(mended.thread_id, threads->front().id);
      EXPECT_FALSE(hub.db->thread_messages(threads->front().id).empty());
    } else {
      EXPECT_EQ(mended.status, CardStatus::pending);
      EXPECT_FALSE(mended.thread_id);
      EXPECT_TRUE(threads->empty());
    }
    gate->fire();
    hub.settle();
  }
}

// The bundle card closes the overdue promises (and has the tool drop them in the background) or snoozes them for a
// week; it cannot be sent anywhere.
TEST_F(CardServiceTest, TheBundleCardClosesOrSnoozesTheOverduePromises) {
  struct Case {
    const char* name;
    SwipeInput input;
    std::optional<bool> later;  // none: refused
  };
  const Case cases[] = {
      {"right on the first option", swipe_input(Swipe::right, 0), false},
      {"right on the second option", swipe_input(Swipe::right, 1), true},
      {"right on the week label", swipe_input(Swipe::right, 0, "7일 뒤에 다시"), true},
      {"left", swipe_input(Swipe::left), true},
      {"down", swipe_input(Swipe::down), true},
      {"up", swipe_input(Swipe::up), std::nullopt},
      {"instruct", swipe_input(Swipe::instruct), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Card overdue = card("old", "kg");
    overdue.source_ref = "a7";
    overdue.due_ms = deck->now - 15 * 86'400'000LL;
    Card fresh = card("new", "kg");
    fresh.due_ms = deck->now;
    deck->cards = {overdue, fresh};
    kg->asked.clear();
    auto swiped = swipe(std::string(domain::card::kBundleId), c.input);
    p.settle();
    if (!c.later) {
      ASSERT_FALSE(swiped);
      EXPECT_EQ(swiped.error().kind, ErrorKind::invalid);
      EXPECT_EQ(swiped.error().text, kBundleOnly);
      EXPECT_EQ(stored("old").status, CardStatus::pending);
      continue;
    }
    ASSERT_TRUE(swiped) << swiped.error().text;
    const auto& bundle = std::get<BundleSwiped>(*swiped);
    EXPECT_EQ(bundle.later, *c.later);
    EXPECT_EQ(bundle.closed, *c.later ? 0u : 1u);
    EXPECT_EQ(stored("new").status, CardStatus::pending);
    if (*c.later) {
      EXPECT_EQ(stored("old").status, CardStatus::snoozed);
      EXPECT_EQ(stored("old").snooze_until_ms, deck->now + kBundleLaterMs);
      EXPECT_TRUE(kg->asked.empty());
    } else {
      EXPECT_EQ(stored("old").status, CardStatus::dismissed);
      EXPECT_EQ(stored("old").decided, "stale");
      EXPECT_EQ(kg->asked, (std::vector<std::vector<std::string>>{{"a7", "drop", "r:stale"}}));
    }
  }
}

}  // namespace
}  // namespace tavrel::app::cards
