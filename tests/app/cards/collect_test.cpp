#include "app/cards/collect.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace tavrel::app::cards {
namespace {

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

}  // namespace
}  // namespace tavrel::app::cards
