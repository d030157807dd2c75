#include "domain/cards/card_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavrel::domain {
namespace {

TEST(CardJson, TheMinimalCardHasEighteenKeysInDeclarationOrderAndSortedInValues) {
  auto card = card::read_card(std::string_view(R"({"title":"t","source_ref":"r","source":"kg"})"));
  ASSERT_TRUE(card) << card.error().text();
  EXPECT_EQ(card->id, "");
  EXPECT_EQ(card->status, CardStatus::pending);
  EXPECT_EQ(card->priority, 0);
  EXPECT_FALSE(card->url || card->chosen_kind || card->due_ms || card->snooze_until_ms || card->thread_id ||
               card->decided);

  const std::string text = card::to_text(*card);
  EXPECT_EQ(text,
            R"({"id":"","source":"kg","source_ref":"r","place":"","sender":"","title":"t","body":"","tags":[],)"
            R"("hint":"","options":[],"context":{},"artifacts":[],"needs_review":false,"gate":false,"priority":0,)"
            R"("status":"pending","created_at_ms":0,"updated_at_ms":0})");
  std::vector<std::string> sorted;
  const json::Value value = card::to_value(*card);
  for (const auto& [k, _] : value.as_object()) sorted.push_back(k);
  EXPECT_EQ(sorted, (std::vector<std::string>{"artifacts", "body", "context", "created_at_ms", "gate", "hint", "id",
                                              "needs_review", "options", "place", "priority", "sender", "source",
                                              "source_ref", "status", "tags", "title", "updated_at_ms"}));
  auto again = card::read_card(std::string_view(text));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *card);
}

TEST(CardJson, OptionalAndBlankMembersAreWrittenOnlyWhenFilled) {
  Card c;
  c.source = "tavrel";
  c.source_ref = "r";
  c.title = "t";
  c.group = "g";
  c.options_by = "model";
  c.url = "tavrel://thread/1";
  c.options.push_back(CardOption{"go", OptionKind::reply, "why", true, std::nullopt, "do", 0.5F});
  c.options.push_back(CardOption{"plain", OptionKind::execute, "", false, std::nullopt, std::nullopt, std::nullopt});
  c.context.ask = "묻기";
  c.artifacts.push_back(Artifact{"link", "https://x", "", std::nullopt});
  const std::string text = card::to_text(c);
  EXPECT_NE(text.find(R"("group":"g")"), std::string::npos);
  EXPECT_NE(text.find(R"("options_by":"model")"), std::string::npos);
  EXPECT_NE(text.find(R"({"label":"go","kind":"reply","why":"why","external":true,"action":"do","confidence":0.5})"),
            std::string::npos);
  EXPECT_NE(text.find(R"({"label":"plain","kind":"execute"})"), std::string::npos);
  EXPECT_NE(text.find(R"("context":{"ask":"묻기"})"), std::string::npos);
  EXPECT_NE(text.find(R"([{"kind":"link","url":"https://x"}])"), std::string::npos);
  auto back = card::read_card(std::string_view(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

TEST(CardJson, ReadingRewritesTheEarlierProductWords) {
  struct Case {
    std::string_view source, url;
    std::string_view want_source;
    std::optional<std::string> want_url;
  };
  const Case cases[] = {
      {R"("corvessa")", R"("corvessa://thread/7")", "tavrel", "tavrel://thread/7"},
      {R"("kg")", R"("corvessa://")", "kg", "tavrel://"},
      {R"("Corvessa")", R"("https://corvessa://x")", "Corvessa", "https://corvessa://x"},
      {R"("corvessa2")", "null", "corvessa2", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string text = std::string(R"({"source":)") + std::string(c.source) + R"(,"source_ref":"r","title":"t","url":)" +
                             std::string(c.url) + "}";
    auto card = card::read_card(std::string_view(text));
    ASSERT_TRUE(card) << text;
    EXPECT_EQ(card->source, c.want_source) << text;
    EXPECT_EQ(card->url, c.want_url) << text;
    auto from_value = card::read_card(*json::parse(text));
    ASSERT_TRUE(from_value);
    EXPECT_EQ(*from_value, *card);
  }
}

TEST(CardJson, BadCardsAreRefusedAndOneRefusesTheList) {
  const std::string_view refused[] = {
      R"({"source":"kg","source_ref":"r"})",                                      // no title
      R"({"source":"kg","source_ref":"r","title":null})",                         // null title
      R"({"source":"kg","source_ref":"r","title":"t","priority":2147483648})",    // above i32
      R"({"source":"kg","source_ref":"r","title":"t","priority":-2147483649})",   // below i32
      R"({"source":"kg","source_ref":"r","title":"t","priority":1.5})",
      R"({"source":"kg","source_ref":"r","title":"t","status":"closed"})",
      R"({"source":"kg","source_ref":"r","title":"t","options":[{"kind":"reply"}]})",  // option without label
      R"({"source":"kg","source_ref":"r","title":"t","artifacts":[{"title":"x"}]})",   // artifact without url
      R"({"source":"kg","source":"kg","source_ref":"r","title":"t"})",                 // a key twice
      R"(["", "kg", "r"])",                                                            // array form without title
  };
  for (std::string_view text : refused) {
    EXPECT_FALSE(card::read_card(text)) << text;
    const std::string list = std::string(R"([{"source":"kg","source_ref":"ok","title":"t"},)") + std::string(text) + "]";
    EXPECT_FALSE(card::read_cards(std::string_view(list))) << list;
  }
  auto edge = card::read_card(std::string_view(R"({"source":"kg","source_ref":"r","title":"t","priority":-2147483648,)"
                                                R"("chosen_kind":null,"extra":{"x":[1]},"options":[{"label":"a"}]})"));
  ASSERT_TRUE(edge) << edge.error().text();
  EXPECT_EQ(edge->priority, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(edge->options.at(0).kind, OptionKind::execute);
  auto array_form = card::read_card(std::string_view(R"(["id1","corvessa","r","g","p","s","t"])"));
  ASSERT_TRUE(array_form) << array_form.error().text();
  EXPECT_EQ(array_form->source, "tavrel");
  EXPECT_EQ(array_form->title, "t");
}

TEST(CardJson, ANonFiniteFitIsWrittenAsNullAndReadsBackAsNone) {
  Card c;
  c.source = "kg";
  c.source_ref = "r";
  c.title = "t";
  c.options.push_back(CardOption{"a", OptionKind::execute, "", false, std::numeric_limits<float>::quiet_NaN(),
                                 std::nullopt, 0.25F});
  const std::string text = card::to_text(c);
  EXPECT_NE(text.find(R"("options":[{"label":"a","kind":"execute","fit":null,"confidence":0.25}])"), std::string::npos)
      << text;
  EXPECT_NE(json::write(card::to_value(c)).find(R"({"confidence":0.25,"fit":null,"kind":"execute","label":"a"})"),
            std::string::npos);
  auto back = card::read_card(std::string_view(text));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->options[0].fit);
  EXPECT_EQ(back->options[0].confidence, 0.25F);
}

// The listing writes each card's value text directly; it must match the value form written, byte for byte.
TEST(CardJson, ValueTextMatchesTheWrittenValue) {
  Card minimal;
  minimal.source = "kg";
  minimal.source_ref = "r";
  minimal.title = "t";

  Card full;
  full.id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  full.source = "tavrel";
  full.source_ref = "thread/1";
  full.group = "g-1";
  full.place = "서울 \"본사\"";
  full.sender = "민지 <mj@example.com>";
  full.title = "결정이 필요해요 \u2028 ✓";
  full.body = std::string("줄1\n줄2\t\\ \x01 \x1f ") + std::string(300, 'x');
  full.url = "tavrel://thread/1?q=a&b=\"c\"";
  full.tags = {"긴급", "", "a/b"};
  full.hint = "오른쪽으로 밀면 보내요";
  full.options = {
      {"답장", OptionKind::reply, "빠름", true, 0.1F, "답해라", 1e-7F},
      {"검토", OptionKind::review, "", false, std::nullopt, std::nullopt, std::nullopt},
      {"보관", OptionKind::keep, "", false, 2.1538463F, "", 0.0F},
      {"배포", OptionKind::ship, "w", true, 1.0F, std::nullopt, 0.8F},
  };
  full.context = {"상황", "무엇을 할까요?", {"하나", "둘"}, {"https://x/1"}};
  full.artifacts = {{"pr", "https://example.com/pr/1", "PR \"1\"", "https://example.com/t.png"},
                    {"link", "https://example.com", "", std::nullopt}};
  full.needs_review = true;
  full.gate = true;
  full.options_by = "model";
  full.chosen_kind = OptionKind::research;
  full.priority = -2147483647 - 1;
  full.due_ms = -86'400'000;
  full.status = CardStatus::snoozed;
  full.snooze_until_ms = 9'007'199'254'740'993;
  full.thread_id = "t-1";
  full.decided = "stale";
  full.created_at_ms = std::numeric_limits<std::int64_t>::max();
  full.updated_at_ms = 1'700'000'000'000;

  Card partial = full;
  partial.group.clear();
  partial.url.reset();
  partial.options = {{"a", OptionKind::close, "", false, std::numeric_limits<float>::quiet_NaN(), std::nullopt,
                      -0.5F}};
  partial.context = {"", "ask only", {}, {}};
  partial.artifacts.clear();
  partial.options_by.clear();
  partial.chosen_kind.reset();
  partial.priority = 2147483647;
  partial.due_ms.reset();
  partial.status = CardStatus::dismissed;
  partial.snooze_until_ms.reset();
  partial.decided.reset();

  Card context_lists_only = minimal;
  context_lists_only.context = {"", "", {"step"}, {}};

  const std::pair<const char*, const Card*> cases[] = {
      {"minimal", &minimal}, {"every member", &full}, {"some left out", &partial},
      {"context lists only", &context_lists_only}};
  for (const auto& [label, card] : cases) {
    std::string out = "[";
    card::append_value_text(out, *card);
    EXPECT_EQ(out, "[" + json::write(card::to_value(*card))) << label;
  }
}

}  // namespace
}  // namespace tavrel::domain
