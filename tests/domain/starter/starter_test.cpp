#include "domain/starter/starter.hpp"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "support/core/json/json.hpp"

namespace tavrel::domain {
namespace {

Persona named(std::string id, std::string label) {
  Persona p;
  p.id = std::move(id);
  p.label = std::move(label);
  return p;
}

using Names = std::vector<std::string>;

Names titles(const std::vector<Sample>& samples) {
  Names out;
  for (const auto& s : samples) out.push_back(s.title);
  return out;
}

// ---- the built-in catalog ----

TEST(BuiltinCatalog, HoldsTheOfficeQuestionsPersonasChipsAndSamples) {
  const Starter c = Starter::builtin();
  Names keys;
  for (const auto& f : c.office_fields) keys.push_back(f.key);
  EXPECT_EQ(keys, (Names{"company", "name", "role", "phone", "email", "address", "bizno", "note"}));
  EXPECT_EQ(c.office_fields.back().label, "타브렐가 알아 두면 좋은 것");

  Names ids;
  std::size_t chips = 0;
  std::size_t samples = c.common_samples.size();
  for (const auto& p : c.personas) {
    ids.push_back(p.id);
    chips += p.chips.size();
    samples += p.samples.size();
  }
  EXPECT_EQ(ids, (Names{"maker", "labor", "tax", "law", "general"}));
  EXPECT_EQ(chips, 20u);
  EXPECT_EQ(samples, 14u);
  EXPECT_EQ(c.persona("law").emoji, "\u2696\uFE0F");
}

TEST(BuiltinCatalog, EveryChipHasItsThreeKeysAndTextsToGoOnTypingEndInOneLineBreak) {
  for (const auto& p : Starter::builtin().personas) {
    for (const auto& chip : p.chips) {
      ASSERT_TRUE(chip.is_object()) << p.id;
      EXPECT_EQ(chip.as_object().size(), 3u) << p.id;
      const std::string* name = chip.get("이름").if_string();
      const std::string* text = chip.get("글").if_string();
      const json::Value& send = chip.get("바로보냄");
      ASSERT_TRUE(name && text && send.is_bool()) << p.id;
      const bool ends_in_break = text->ends_with("\n");
      EXPECT_EQ(ends_in_break, !send.as_bool()) << *name;
      EXPECT_FALSE(text->ends_with("\n\n")) << *name;
    }
  }
}

TEST(BuiltinCatalog, PersonasEndTheirChannelsWithTheBoardAndOrderTheSameFourteenCategories) {
  const Starter c = Starter::builtin();
  const auto& first = c.personas.front().browse;
  const std::set<std::string> categories(first.begin(), first.end());
  EXPECT_EQ(categories.size(), 14u);
  for (const auto& p : c.personas) {
    ASSERT_FALSE(p.channels.empty());
    EXPECT_EQ(p.channels.back(), "자유게시판") << p.id;
    EXPECT_EQ(std::set<std::string>(p.browse.begin(), p.browse.end()), categories) << p.id;
    EXPECT_EQ(p.browse.size(), 14u) << p.id;
  }
  EXPECT_EQ(c.persona("tax").browse.front(), "tax");
}

TEST(BuiltinCatalog, SamplesAreExampleConversationsThatAlternateFromTheUser) {
  const Starter c = Starter::builtin();
  std::vector<Sample> all = c.common_samples;
  for (const auto& p : c.personas) all.insert(all.end(), p.samples.begin(), p.samples.end());
  for (const auto& s : all) {
    EXPECT_TRUE(s.title.starts_with("[예시] ")) << s.title;
    ASSERT_TRUE(s.channel.has_value()) << s.title;
    ASSERT_FALSE(s.turns.empty()) << s.title;
    for (std::size_t i = 0; i < s.turns.size(); ++i) {
      const auto& turn = s.turns[i];
      EXPECT_EQ(turn.who, i % 2 == 0 ? "user" : "agent") << s.title;
      if (turn.who == "agent") {
        EXPECT_TRUE(turn.text.starts_with("✅")) << s.title;
        EXPECT_NE(turn.text.find("\n- "), std::string::npos) << s.title;
      }
    }
  }
  // The first maker sample is the four-turn one; the rest have two.
  EXPECT_EQ(c.persona("maker").samples.front().turns.size(), 4u);
  EXPECT_EQ(c.persona("maker").samples.front().channel, "발주");
}

TEST(BuiltinBrowseList, HoldsFourteenCategoriesOf110OneLineRequests) {
  auto doc = json::parse(starter::builtin_browse_text());
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->get("note").is_string());
  const Names keys{"chat",    "research", "support", "schedule", "docs",   "life",   "partner",
                   "nearby",  "office",   "tax",     "money",    "people", "supply", "order"};
  const std::vector<std::size_t> counts{5, 6, 8, 9, 10, 8, 9, 6, 9, 10, 6, 8, 8, 8};
  const auto& categories = doc->get("categories").as_array();
  ASSERT_EQ(categories.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto& category = categories[i];
    EXPECT_EQ(*category.get("key").if_string(), keys[i]);
    EXPECT_TRUE(category.get("emoji").is_string() && category.get("name").is_string());
    const auto& items = category.get("items").as_array();
    EXPECT_EQ(items.size(), counts[i]) << keys[i];
    for (const auto& item : items) {
      const std::string& text = *item.if_string();
      EXPECT_TRUE(text.ends_with("줘") && text.find('\n') == std::string::npos) << text;
    }
  }
  // The category keys are the ones every persona orders.
  const auto browse = Starter::builtin().personas.back().browse;
  EXPECT_EQ(std::set<std::string>(browse.begin(), browse.end()), std::set<std::string>(keys.begin(), keys.end()));
}

// ---- reading a catalog ----

struct ValidateCase {
  std::string what;
  std::string text;
  std::string error;  // empty: the text reads
};

class Validate : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(Validate, ReadsOrNamesTheProblem) {
  const auto& c = GetParam();
  auto read = starter::validate(c.text);
  if (c.error.empty()) {
    EXPECT_TRUE(read) << (read ? "" : read.error());
  } else {
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
  }
}

const std::string kPersona = R"({"id":"p","label":"P","channels":[]})";

INSTANTIATE_TEST_SUITE_P(
    Cases, Validate,
    ::testing::Values(
        ValidateCase{"minimal", R"({"personas":[)" + kPersona + "]}", ""},
        ValidateCase{"unknown keys skipped", R"({"note":"x","extra":[1],"personas":[)" + kPersona + "]}", ""},
        ValidateCase{"array form", R"([[["k","L"]],[],[["p","","P","","",[]]]])", ""},
        ValidateCase{"null channel", R"({"common_samples":[{"title":"t","channel":null,"turns":[]}],"personas":[)" +
                                         kPersona + "]}",
                     ""},
        ValidateCase{"empty personas", R"({"personas":[]})", "업종(personas)이 비어 있다"},
        ValidateCase{"no personas", R"({"office_fields":[]})", "missing field `personas` at line 1"},
        ValidateCase{"persona without channels", R"({"personas":[{"id":"p","label":"P"}]})",
                     "missing field `channels`"},
        ValidateCase{"null emoji", R"({"personas":[{"id":"p","label":"P","channels":[],"emoji":null}]})",
                     "invalid type: null"},
        ValidateCase{"null hint", R"({"office_fields":[{"key":"k","label":"L","hint":null}],"personas":[)" + kPersona +
                                      "]}",
                     "invalid type: null"},
        ValidateCase{"repeated key", R"({"personas":[)" + kPersona + R"(],"personas":[)" + kPersona + "]}",
                     "duplicate field `personas`"},
        ValidateCase{"trailing text", R"({"personas":[)" + kPersona + "]} x", "trailing characters at line 1"},
        ValidateCase{"empty text", "", "EOF while parsing"}),
    [](const auto& info) {
      std::string name;
      for (char ch : info.param.what) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

TEST(Validate, AMinimalPersonaTakesTheDefaults) {
  auto read = starter::validate(R"({"personas":[)" + kPersona + "]}");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->office_fields.empty());
  EXPECT_TRUE(read->common_samples.empty());
  EXPECT_EQ(read->personas, (std::vector<Persona>{named("p", "P")}));
}

// ---- persona lookup and samples ----

TEST(SamplesFor, CommonSamplesThenThePersonasOwnWithTheLastPersonForAnyOtherId) {
  const Starter c = Starter::builtin();
  const auto tax = c.samples_for("tax");
  ASSERT_EQ(tax.size(), 4u);
  EXPECT_EQ(tax.front(), c.common_samples.front());
  const Names names = titles(tax);
  EXPECT_EQ(Names(names.begin() + 1, names.end()), titles(c.persona("tax").samples));
  for (std::string_view id : {"TAX", "", "nobody"}) {
    EXPECT_EQ(titles(c.samples_for(id)), (Names{"[예시] 타브렐에 일 맡기는 법", "[예시] 오늘 일정과 할 일"})) << id;
  }
}

TEST(PersonaLookup, TheFirstOfTwoWithTheSameId) {
  Starter c;
  c.personas = {named("a", "first"), named("a", "second"), named("b", "last")};
  EXPECT_EQ(c.persona("a").label, "first");
  EXPECT_EQ(c.persona("A").label, "last");
}

}  // namespace
}  // namespace tavrel::domain
