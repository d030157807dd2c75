#include "domain/cards/deck.hpp"

#include <gtest/gtest.h>

#include "domain/cards/rules.hpp"

namespace tavrel::domain {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;

card::SwipeRequest req(Swipe dir, std::optional<std::uint64_t> option = {}, std::optional<std::string> note = {},
                       std::optional<std::int64_t> until_ms = {}) {
  return card::SwipeRequest{dir, option, std::move(note), until_ms};
}

Card make(std::string id, std::string source, std::string ref = "") {
  Card c;
  c.id = std::move(id);
  c.source = std::move(source);
  c.source_ref = ref.empty() ? c.id : std::move(ref);
  c.title = c.id;
  return c;
}

std::vector<std::string> ids_of(const std::vector<Card>& cards) {
  std::vector<std::string> out;
  for (const auto& c : cards) out.push_back(c.id);
  return out;
}

TEST(VisibleCards, ShowsOpenCardsThreadCardsFirstThenByPriorityDueAndAge) {
  Card done = make("done", "slack");
  done.status = CardStatus::done;
  Card sleeping = make("sleeping", "slack");
  sleeping.status = CardStatus::snoozed;
  sleeping.snooze_until_ms = kNow + 1;
  Card woke = make("woke", "slack");
  woke.status = CardStatus::snoozed;
  woke.snooze_until_ms = kNow;
  woke.priority = 5;
  Card timeless = make("timeless", "slack");
  timeless.status = CardStatus::snoozed;
  timeless.priority = 5;
  timeless.due_ms = 10;
  Card urgent = make("urgent", "slack");
  urgent.priority = 100;
  Card thread = make("thread", "tavrel");
  Card due_late = make("due-late", "slack");
  due_late.due_ms = 30;
  Card due_early_new = make("due-early-new", "slack");
  due_early_new.due_ms = 20;
  due_early_new.created_at_ms = 2;
  Card due_early_old = make("due-early-old", "slack");
  due_early_old.due_ms = 20;
  due_early_old.created_at_ms = 1;
  Card promise_edge = make("kg-edge", "kg");
  promise_edge.due_ms = kNow - card::kOverdueMs;
  Card promise_old = make("kg-old", "kg");
  promise_old.due_ms = kNow - card::kOverdueMs - 1;
  Card no_due = make("no-due", "slack");
  const std::vector<Card> deck = {done,      sleeping, woke,          timeless,      urgent,      thread,
                                  due_late, no_due,   due_early_new, due_early_old, promise_old, promise_edge};
  EXPECT_EQ(ids_of(card::visible_cards(deck, kNow)),
            (std::vector<std::string>{"thread", "urgent", "timeless", "woke", "due-early-old", "due-early-new",
                                      "due-late", "kg-edge", "no-due"}));
}

class Upsert : public ::testing::Test {
 protected:
  std::string upsert(Card c, std::int64_t now = kNow) {
    return card::upsert_card(deck, std::move(c), now, [this] { return "new-" + std::to_string(++made); });
  }
  std::vector<Card> deck;
  int made = 0;
};

TEST_F(Upsert, TheSameCardKeepsItsIdCreationAndDecisionsAndTakesTheNewContent) {
  Card first = make("", "slack", "m1");
  first.status = CardStatus::done;  // never taken as it comes
  first.decided = "right";
  EXPECT_EQ(upsert(first, 100), "new-1");
  EXPECT_EQ(deck[0].status, CardStatus::pending);
  EXPECT_FALSE(deck[0].decided);
  EXPECT_EQ(deck[0].created_at_ms, 100);

  deck[0].status = CardStatus::done;
  deck[0].snooze_until_ms = 7;
  deck[0].thread_id = "t9";
  deck[0].chosen_kind = OptionKind::ship;
  Card again = make("other-id", "slack", "m1");
  again.title = "새 제목";
  again.snooze_until_ms = kNow + 50;
  EXPECT_EQ(upsert(again), "new-1");
  ASSERT_EQ(deck.size(), 1u);
  EXPECT_EQ(deck[0].title, "새 제목");
  EXPECT_EQ(deck[0].status, CardStatus::done);
  EXPECT_EQ(deck[0].snooze_until_ms, 7);
  EXPECT_EQ(deck[0].thread_id, "t9");
  EXPECT_EQ(deck[0].chosen_kind, OptionKind::ship);
  EXPECT_EQ(deck[0].created_at_ms, 100);
  EXPECT_EQ(deck[0].updated_at_ms, kNow);

  deck[0].status = CardStatus::snoozed;
  deck[0].snooze_until_ms = kNow + 80;
  Card later = make("", "slack", "m1");
  later.snooze_until_ms = kNow + 50;
  upsert(later);
  EXPECT_EQ(deck[0].status, CardStatus::snoozed);
  EXPECT_EQ(deck[0].snooze_until_ms, kNow + 80);
}

TEST_F(Upsert, ANewCardOfAGroupDismissesItsOpenCardsAndSnoozesWhenAsked) {
  Card open = make("open", "tavrel", "a");
  open.group = "t1";
  Card closed = make("closed", "tavrel", "b");
  closed.group = "t1";
  closed.status = CardStatus::done;
  Card elsewhere = make("elsewhere", "slack", "c");
  elsewhere.group = "t1";
  deck = {open, closed, elsewhere};
  Card incoming = make("mine", "tavrel", "d");
  incoming.group = "t1";
  incoming.snooze_until_ms = kNow + 1;
  EXPECT_EQ(upsert(incoming), "mine");
  EXPECT_EQ(deck[0].status, CardStatus::dismissed);
  EXPECT_EQ(deck[0].updated_at_ms, kNow);
  EXPECT_EQ(deck[1].status, CardStatus::done);
  EXPECT_EQ(deck[2].status, CardStatus::pending);
  EXPECT_EQ(deck[3].status, CardStatus::snoozed);

  Card past = make("past", "slack", "e");
  past.snooze_until_ms = kNow;
  upsert(past);
  EXPECT_EQ(deck.back().status, CardStatus::pending);
  EXPECT_FALSE(deck.back().snooze_until_ms);
}

TEST_F(Upsert, IdsThatStandForTwoCardsOrTheBundleAreFound) {
  deck = {make("a", "slack", "1"), make("b", "slack", "2")};
  std::vector<std::string> ids = {upsert(make("a", "slack", "3"))};
  EXPECT_EQ(card::clashing_id(deck, ids), "a");
  EXPECT_EQ(card::clashing_id(deck, {"b"}), std::nullopt);
  EXPECT_EQ(card::clashing_id({make("kg-stale", "kg")}, {"kg-stale"}), "kg-stale");
}

TEST(PruneClosed, RemovesClosedCardsFourteenDaysOld) {
  auto aged = [](std::string id, CardStatus s, std::int64_t age) {
    Card c = make(std::move(id), "slack");
    c.status = s;
    c.updated_at_ms = kNow - age;
    return c;
  };
  std::vector<Card> deck = {aged("done-old", CardStatus::done, card::kPruneAfterMs),
                            aged("done-young", CardStatus::done, card::kPruneAfterMs - 1),
                            aged("dismissed-old", CardStatus::dismissed, card::kPruneAfterMs + 5),
                            aged("pending-old", CardStatus::pending, card::kPruneAfterMs * 2)};
  card::prune_closed(deck, kNow);
  EXPECT_EQ(ids_of(deck), (std::vector<std::string>{"done-young", "pending-old"}));
}

TEST(WorkText, TheSmallestCardSwipedUp) {
  Card c = make("x", "slack");
  c.title = "제목";
  EXPECT_EQ(card::work_text(c, card::Investigate{}, std::nullopt),
            "[업무 카드 · slack] 제목\n\n할 일: 위 건을 조사해 상황·선택지·추천을 짧게 보고해라. 슬랙·메일 발송, 일정 등록, "
            "파일 변경 같은 바깥으로 나가는 행동은 하지 마라.");
}

TEST(WorkText, EveryPartOfAFullCardInOrder) {
  Card c = make("x", "github");
  c.title = "PR 검토";
  c.place = "repo";
  c.url = "https://h/pr/1";
  c.body = "본문\n둘째 줄";
  c.context = {"상황 줄", "요구 줄", {"첫째", "둘째"}, {"관련 1"}};
  c.artifacts.push_back(Artifact{"pr", "https://h/pr/1", "PR 1", std::nullopt});
  CardOption ship{"배포", OptionKind::ship, "", true, std::nullopt, "배포해라", std::nullopt};
  EXPECT_EQ(card::work_text(c, card::CarryOut{card::option_text(ship)}, std::string("  조심  ")),
            "[업무 카드 · github] PR 검토\n"
            "위치: repo · 보낸 이: \n"
            "원본: https://h/pr/1\n"
            "\n원문:\n본문\n둘째 줄\n"
            "상황: 상황 줄\n"
            "요구: 요구 줄\n"
            "조치 1: 첫째\n"
            "조치 2: 둘째\n"
            "관련: 관련 1\n"
            "산출물(pr): PR 1 https://h/pr/1\n"
            "\n"
            "할 일: 다음을 실행해라 — 배포해라\n"
            "방식: 로컬 검증(테스트·빌드)을 통과한 뒤에만 커밋·푸시·배포해라. 실패하면 멈추고 원인을 보고해라.\n"
            "답장·발송은 해당 스킬(slack·gmail·gcal)로 원본 스레드에 한다. 결제·삭제·계정 변경은 하지 말고 멈춰서 "
            "물어라. 끝나면 무엇을 했는지 한 줄로 보고해라.\n"
            "덧붙임: 조심");
}

TEST(WorkText, TasksAndOptionTexts) {
  Card c = make("x", "slack");
  c.title = "t";
  const std::string head = "[업무 카드 · slack] t\n\n";
  EXPECT_EQ(card::work_text(c, card::CarryOut{}, std::string("메모")),
            head + "할 일: 이 건에 가장 알맞은 처리를 해라(답장이 필요하면 원본 스레드에). 결제·삭제·계정 변경은 하지 말고 "
                   "멈춰서 물어라. 끝나면 무엇을 했는지 한 줄로 보고해라.\n덧붙임: 메모");
  EXPECT_EQ(card::work_text(c, card::Instruct{"이렇게 해"}, std::string("무시되는 메모")),
            head + "할 일(사용자 지시): 이렇게 해\n결제·삭제·계정 변경은 하지 말고 멈춰서 물어라.");
  EXPECT_EQ(card::work_text(c, card::Investigate{}, std::string(" \t ")).find("덧붙임"), std::string::npos);

  struct Case {
    CardOption option;
    std::string want;
  };
  const Case cases[] = {
      {{"답장", OptionKind::reply, "", false, std::nullopt, std::nullopt, std::nullopt}, "답장"},
      {{"답장", OptionKind::reply, "", true, std::nullopt, std::nullopt, std::nullopt},
       "답장\n방식: 답장 초안을 먼저 갈래에 보이고, 원본 스레드에 보낸 뒤 보낸 링크를 남겨라."},
      {{"검토", OptionKind::review, "", false, std::nullopt, "봐라", std::nullopt},
       "봐라\n방식: 산출물을 모두 열어 보고(링크·이미지 확인) 누락·오류·개선점을 목록으로 판정해라. 고치지는 말고 판정만."},
      {{"공유", OptionKind::share, "", false, std::nullopt, std::nullopt, std::nullopt},
       "공유\n방식: 결과를 보기 좋은 html 한 장으로 정리해 html-share 로 발행하고 링크를 줘라."},
      {{"조사", OptionKind::research, "", true, std::nullopt, std::nullopt, std::nullopt}, "조사"},
  };
  for (const Case& k : cases) EXPECT_EQ(card::option_text(k.option), k.want) << k.option.label;
}

TEST(SwipeOutcome, EachDirectionAndItsRefusals) {
  Card c = make("x", "slack");
  c.options.push_back(CardOption{"a", OptionKind::execute, "", false, 0.7F, std::nullopt, std::nullopt});
  c.options.push_back(CardOption{"b", OptionKind::reply, "", true, 0.2F, "보내라", std::nullopt});
  Card gated = c;
  std::swap(gated.options[0], gated.options[1]);
  gated.gate = true;
  Card bare = make("y", "slack");

  struct Case {
    const char* what;
    const Card* card;
    card::SwipeRequest swipe;
    std::optional<CardStatus> status;  // none: refused
    std::optional<std::int64_t> snooze;
    std::string text_has;  // in the work text, or the refusal
  };
  const Case cases[] = {
      {"left", &c, req(Swipe::left), CardStatus::dismissed, std::nullopt, ""},
      {"down for an hour", &c, req(Swipe::down), CardStatus::snoozed, kNow + 3'600'000, ""},
      {"down until", &c, req(Swipe::down, {}, {}, kNow + 1), CardStatus::snoozed, kNow + 1, ""},
      {"down until now", &c, req(Swipe::down, {}, {}, kNow), std::nullopt, std::nullopt, "until_ms 가 지난 시각이에요"},
      {"up", &c, req(Swipe::up, {}, std::string("노트")), CardStatus::running, std::nullopt, "덧붙임: 노트"},
      {"instruct", &c, req(Swipe::instruct, {}, std::string(" 해 ")), CardStatus::running, std::nullopt, "지시): 해\n"},
      {"instruct blank", &c, req(Swipe::instruct, {}, std::string("  ")), std::nullopt, std::nullopt,
       "지시가 비었어요. 할 일을 적어 주세요"},
      {"right default", &c, req(Swipe::right), CardStatus::running, std::nullopt, "실행해라 — a\n"},
      {"right second", &c, req(Swipe::right, 1u), CardStatus::running, std::nullopt, "실행해라 — 보내라\n방식: 답장"},
      {"right outside", &c, req(Swipe::right, 4u), std::nullopt, std::nullopt, "선택지 4 가 없어요"},
      {"right gated", &gated, req(Swipe::right), std::nullopt, std::nullopt,
       "바깥으로 나가는 일이라 선택지를 직접 골라 주세요"},
      {"right gated chosen", &gated, req(Swipe::right, 0u), CardStatus::running, std::nullopt, "보내라"},
      {"right without options", &bare, req(Swipe::right, 3u), CardStatus::running, std::nullopt, "가장 알맞은 처리"},
  };
  for (const Case& k : cases) {
    auto out = card::swipe_outcome(*k.card, k.swipe, kNow);
    if (!k.status) {
      ASSERT_FALSE(out) << k.what;
      EXPECT_EQ(out.error().kind, ErrorKind::invalid) << k.what;
      EXPECT_EQ(out.error().text, k.text_has) << k.what;
      continue;
    }
    ASSERT_TRUE(out) << k.what << ": " << out.error().text;
    EXPECT_EQ(out->status, *k.status) << k.what;
    EXPECT_EQ(out->snooze_until_ms, k.snooze) << k.what;
    EXPECT_EQ(out->work_text.has_value(), !k.text_has.empty()) << k.what;
    if (out->work_text) {
      EXPECT_NE(out->work_text->find(k.text_has), std::string::npos) << k.what << *out->work_text;
    }
  }
}

TEST(KgVerb, LeftSkipsAndRightTakesTheChosenKgAction) {
  Card kg = make("k", "kg", "a12");
  kg.options.push_back(CardOption{"끝", OptionKind::close, "", false, std::nullopt, "kg:done", std::nullopt});
  kg.options.push_back(CardOption{"빈", OptionKind::close, "", false, std::nullopt, "kg:", std::nullopt});
  kg.options.push_back(CardOption{"일반", OptionKind::execute, "", false, std::nullopt, "해라", std::nullopt});
  EXPECT_EQ(card::kg_verb(kg, Swipe::left, std::nullopt), "skip");
  EXPECT_EQ(card::kg_verb(kg, Swipe::right, std::nullopt), "done");
  EXPECT_EQ(card::kg_verb(kg, Swipe::right, 1u), "");
  EXPECT_EQ(card::kg_verb(kg, Swipe::right, 2u), std::nullopt);
  EXPECT_EQ(card::kg_verb(kg, Swipe::right, 3u), std::nullopt);
  EXPECT_EQ(card::kg_verb(kg, Swipe::down, std::nullopt), std::nullopt);
  Card other = kg;
  other.source = "slack";
  EXPECT_EQ(card::kg_verb(other, Swipe::left, std::nullopt), std::nullopt);

  EXPECT_EQ(card::kg_outcome(Swipe::left, std::nullopt).status, CardStatus::dismissed);
  EXPECT_EQ(card::kg_outcome(Swipe::right, std::nullopt).status, CardStatus::done);
  EXPECT_EQ(card::kg_outcome(Swipe::right, 5), (card::SwipeOutcome{CardStatus::snoozed, 5, std::nullopt}));
}

TEST(DeckRevision, FollowsIdsTitlesStatusTimesOrderAndRunning) {
  using card::deck_rev;
  std::vector<Card> deck = {make("a", "kg", "a1"), make("b", "kg", "a1")};
  const std::uint64_t rev = deck_rev(deck, 1);
  EXPECT_EQ(deck_rev(deck, 1), rev);
  // SipHash-1-3 of the bytes under a zero key: fixed across runs.
  EXPECT_EQ(deck_rev({}, 0), deck_rev({}, 0));
  EXPECT_NE(deck_rev({}, 0), deck_rev({}, 1));
  auto changed = [&](auto change) {
    std::vector<Card> d = deck;
    change(d);
    return deck_rev(d, 1) != rev;
  };
  EXPECT_FALSE(changed([](auto& d) { d[0].body = "other"; }));
  EXPECT_FALSE(changed([](auto& d) { d[0].options.push_back({}); }));
  EXPECT_TRUE(changed([](auto& d) { d[0].title = "x"; }));
  EXPECT_TRUE(changed([](auto& d) { d[0].status = domain::CardStatus::done; }));
  EXPECT_TRUE(changed([](auto& d) { d[0].updated_at_ms = 1; }));
  EXPECT_TRUE(changed([](auto& d) { std::swap(d[0], d[1]); }));
  EXPECT_TRUE(changed([](auto& d) { d.pop_back(); }));
  EXPECT_NE(deck_rev(deck, 2), rev);
}

}  // namespace
}  // namespace tavrel::domain
