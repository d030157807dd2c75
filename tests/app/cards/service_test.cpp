#include "app/cards/service.hpp"

#include <gtest/gtest.h>

#include <set>

#include "app/chat/pipeline_fixture.hpp"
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
      if (deck_.refused.contains(++deck_.saves)) co_return fail(Error::conflict("changed meanwhile"));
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
