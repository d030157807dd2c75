#include "domain/cards/rules.hpp"

#include <gtest/gtest.h>

namespace tavrel::domain {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;

class FixedClock final : public Clock {
 public:
  std::int64_t now_ms() const override { return kNow; }
};

class ThreadCards : public ::testing::Test {
 protected:
  static Card thread_card(std::string thread, CardStatus status, std::int64_t created, std::int64_t updated,
                          std::string ref = "model") {
    Card c;
    c.id = thread + "-" + ref + "-" + std::to_string(created) + "-" + std::to_string(updated);
    c.source = "tavrel";
    c.source_ref = ref;
    c.group = std::move(thread);
    c.title = "t";
    c.status = status;
    c.created_at_ms = created;
    c.updated_at_ms = updated;
    return c;
  }
  bool run(std::vector<Card>& deck, const std::vector<ThreadBrief>& briefs) {
    return card::thread_cards(deck, briefs, kNow, ids);
  }
  FixedClock clock;
  UuidV7Generator ids{clock};
};

TEST_F(ThreadCards, NewThreadsGetStubsInBriefOrderAndASecondListingChangesNothing) {
  std::vector<Card> deck;
  const std::vector<ThreadBrief> briefs = {{"t1", "첫 갈래", "미리 보기", "개발", true},
                                           {"t2", "둘째", "", std::nullopt, false},
                                           {"t3", "셋째", "", std::string(), false}};
  EXPECT_TRUE(run(deck, briefs));
  ASSERT_EQ(deck.size(), 3u);
  const Card& first = deck[0];
  EXPECT_EQ(first.id.size(), 36u);
  EXPECT_EQ(first.source, "tavrel");
  EXPECT_EQ(first.source_ref, "t1:stub");
  EXPECT_EQ(first.group, "t1");
  EXPECT_EQ(first.place, "타브렐 · 개발");
  EXPECT_EQ(first.sender, "Claude");
  EXPECT_EQ(first.title, "첫 갈래");
  EXPECT_EQ(first.body, "미리 보기");
  EXPECT_EQ(first.url, "tavrel://thread/t1");
  EXPECT_EQ(first.tags, (std::vector<std::string>{"진행 중", "개발"}));
  EXPECT_EQ(first.context.situation, "갈래 「첫 갈래」");
  EXPECT_EQ(first.priority, 20);
  EXPECT_EQ(first.created_at_ms, kNow);
  EXPECT_EQ(first.updated_at_ms, kNow);
  EXPECT_EQ(deck[1].place, "타브렐 갈래");
  EXPECT_EQ(deck[1].tags, (std::vector<std::string>{"정리"}));
  EXPECT_EQ(deck[2].place, "타브렐 · ");
  EXPECT_EQ(deck[2].tags, (std::vector<std::string>{"정리", ""}));
  EXPECT_NE(deck[0].id, deck[1].id);

  const std::vector<Card> before = deck;
  EXPECT_FALSE(run(deck, briefs));
  EXPECT_EQ(deck, before);
}

TEST_F(ThreadCards, PendingStubsOfUnlistedThreadsGoOthersStay) {
  std::vector<Card> deck = {thread_card("gone", CardStatus::pending, 1, 1, "gone:stub"),
                            thread_card("gone", CardStatus::snoozed, 1, 1, "gone2:stub"),
                            thread_card("gone", CardStatus::pending, 1, 1, "model-card"),
                            thread_card("kept", CardStatus::pending, 1, 1, "kept:stub")};
  EXPECT_TRUE(run(deck, {{"kept", "k", "", std::nullopt, false}}));
  ASSERT_EQ(deck.size(), 3u);
  EXPECT_EQ(deck[0].source_ref, "gone2:stub");
  EXPECT_EQ(deck[1].source_ref, "model-card");
  EXPECT_EQ(deck[2].source_ref, "kept:stub");
  std::vector<Card> empty_listing = {thread_card("x", CardStatus::pending, 1, 1, "x:stub")};
  EXPECT_TRUE(run(empty_listing, {}));
  EXPECT_TRUE(empty_listing.empty());
}

TEST_F(ThreadCards, TheNewestCardOfAThreadIsReopenedByItsState) {
  struct Case {
    const char* what;
    CardStatus status;
    std::int64_t age_ms;
    bool thread_running;
    bool reopened;
  };
  const Case cases[] = {
      {"done comes back", CardStatus::done, 5, false, true},
      {"dismissed comes back", CardStatus::dismissed, 5, true, true},
      {"running within the grace stays", CardStatus::running, 90'000, false, false},
      {"running past the grace comes back", CardStatus::running, 90'001, false, true},
      {"running while the thread runs stays", CardStatus::running, 10'000'000, true, false},
      {"pending stays", CardStatus::pending, 10'000'000, false, false},
      {"snoozed stays even when its time passed", CardStatus::snoozed, 10'000'000, false, false},
  };
  for (const Case& c : cases) {
    Card card = thread_card("t", c.status, 1, kNow - c.age_ms);
    card.snooze_until_ms = 5;
    card.decided = "right";
    std::vector<Card> deck = {card};
    EXPECT_EQ(run(deck, {{"t", "x", "", std::nullopt, c.thread_running}}), c.reopened) << c.what;
    ASSERT_EQ(deck.size(), 1u) << c.what;
    if (c.reopened) {
      EXPECT_EQ(deck[0].status, CardStatus::pending) << c.what;
      EXPECT_FALSE(deck[0].snooze_until_ms) << c.what;
      EXPECT_EQ(deck[0].updated_at_ms, kNow) << c.what;
      EXPECT_EQ(deck[0].decided, "right") << c.what;
    } else {
      EXPECT_EQ(deck[0], card) << c.what;
    }
  }
}

TEST_F(ThreadCards, TiesAreBrokenByUpdateTimeThenByDeckPosition) {
  // Only the card looked at is reopened.
  std::vector<Card> deck = {thread_card("t", CardStatus::done, 10, 7, "a"), thread_card("t", CardStatus::done, 10, 6, "b")};
  EXPECT_TRUE(run(deck, {{"t", "x", "", std::nullopt, false}}));
  EXPECT_EQ(deck[0].status, CardStatus::pending);
  EXPECT_EQ(deck[1].status, CardStatus::done);

  deck = {thread_card("t", CardStatus::done, 10, 7, "a"), thread_card("t", CardStatus::done, 10, 7, "b")};
  EXPECT_TRUE(run(deck, {{"t", "x", "", std::nullopt, false}}));
  EXPECT_EQ(deck[0].status, CardStatus::done);
  EXPECT_EQ(deck[1].status, CardStatus::pending);

  deck = {thread_card("t", CardStatus::done, 11, 1, "a"), thread_card("t", CardStatus::pending, 10, 9, "b")};
  EXPECT_TRUE(run(deck, {{"t", "x", "", std::nullopt, false}}));
  EXPECT_EQ(deck[0].status, CardStatus::pending);
}

Card promise(std::string title, std::int64_t due, CardStatus status = CardStatus::pending,
             std::optional<std::int64_t> snooze = std::nullopt) {
  Card c;
  c.id = "id-" + title;
  c.source = "kg";
  c.source_ref = "a1";
  c.title = std::move(title);
  c.due_ms = due;
  c.status = status;
  c.snooze_until_ms = snooze;
  c.created_at_ms = due;
  c.updated_at_ms = due + 1;
  return c;
}

TEST(Bundle, GathersOpenPromisesOverdueByMoreThanFourteenDays) {
  const std::int64_t edge = kNow - card::kOverdueMs;
  struct Case {
    Card card;
    bool gathered;
  };
  const Case cases[] = {
      {promise("exactly 14 days", edge), false},
      {promise("one ms more", edge - 1), true},
      {promise("snoozed until now", edge - 86'400'000, CardStatus::snoozed, kNow), true},
      {promise("snoozed past now", edge - 86'400'000, CardStatus::snoozed, kNow + 1), false},
      {promise("snoozed without time", edge - 1, CardStatus::snoozed), true},
      {promise("running", edge - 1, CardStatus::running), false},
      {promise("done", edge - 1, CardStatus::done), false},
  };
  for (const Case& c : cases) {
    auto bundle = card::bundle_rules({c.card}, kNow);
    EXPECT_EQ(bundle.has_value(), c.gathered) << c.card.title;
  }
  Card other = promise("not kg", edge - 1);
  other.source = "KG";
  EXPECT_FALSE(card::bundle_rules({other}, kNow));
}

TEST(Bundle, SevenPromisesAndOne) {
  const std::int64_t old = kNow - card::kOverdueMs - 1;
  std::vector<Card> deck;
  for (int i = 0; i < 7; ++i) deck.push_back(promise("p" + std::to_string(i), old - i));
  auto seven = card::bundle_rules(deck, kNow);
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->id, "kg-stale");
  EXPECT_EQ(seven->source_ref, "kg-stale");
  EXPECT_EQ(seven->place, "kg · 일괄 정리");
  EXPECT_EQ(seven->sender, "타브렐");
  EXPECT_EQ(seven->title, "마감이 14일 넘게 지난 약속 7건");
  EXPECT_EQ(seven->body, "- p0\n- p1\n- p2\n- p3\n- p4");
  EXPECT_EQ(seven->hint,
            "마감이 지난 지 14일이 넘은 kg 약속 7건을 덱에서 뺐어요. 오른쪽으로 밀면 r:stale 사유로 모두 닫고, 왼쪽이나 "
            "아래로 밀면 7일 뒤에 다시 물을게요.");
  ASSERT_EQ(seven->options.size(), 2u);
  EXPECT_EQ(seven->options[0], (CardOption{"7건 모두 닫기", OptionKind::close, "", false, std::nullopt,
                                           "kg:bulk-drop", 1.0F}));
  EXPECT_EQ(seven->options[1], (CardOption{"7일 뒤 다시 묻기", OptionKind::keep, "", false, std::nullopt,
                                           "kg:bulk-later", 0.5F}));
  EXPECT_EQ(seven->options_by, "bundle");
  EXPECT_EQ(seven->priority, 2147483647);
  EXPECT_EQ(seven->due_ms, old - 6);
  EXPECT_EQ(seven->created_at_ms, old - 6);
  EXPECT_EQ(seven->updated_at_ms, old + 1);

  auto one = card::bundle_rules({promise("only", old)}, kNow);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->title, "마감이 14일 넘게 지난 약속 1건");
  EXPECT_EQ(one->body, "- only");
  EXPECT_EQ(one->options[0].label, "1건 모두 닫기");
  EXPECT_NE(one->hint.find("kg 약속 1건을"), std::string::npos);
}

TEST(Bundle, GoesAfterTheLeadingRunOfThreadCards) {
  const std::vector<Card> deck = {promise("old", kNow - card::kOverdueMs - 1)};
  auto shown = [](std::vector<std::string> sources) {
    std::vector<Card> out;
    for (auto& s : sources) {
      Card c;
      c.source = s;
      c.title = s;
      out.push_back(c);
    }
    return out;
  };
  auto position = [&](std::vector<std::string> sources) {
    auto list = card::with_bundles(deck, shown(sources), kNow);
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].id == "kg-stale") return i;
    }
    return std::size_t{99};
  };
  EXPECT_EQ(position({"tavrel", "tavrel", "kg", "tavrel"}), 2u);
  EXPECT_EQ(position({"kg", "tavrel"}), 0u);
  EXPECT_EQ(position({"tavrel", "tavrel"}), 2u);
  EXPECT_EQ(position({}), 0u);
  EXPECT_EQ(card::with_bundles({}, shown({"kg"}), kNow).size(), 1u);
}

}  // namespace
}  // namespace tavrel::domain
