#include "domain/starter/lists.hpp"

#include <gtest/gtest.h>

namespace tavrel::domain::starter {
namespace {

using Names = std::vector<std::string>;

TEST(UnionStrings, PreferredKeysFirstThenTheRestInDocumentOrder) {
  const Names keys{"chat", "research", "nearby", "office", "tax"};
  EXPECT_EQ(union_strings(keys, {}), keys);
  EXPECT_EQ(union_strings(keys, {"office", "tax", "nearby"}), (Names{"office", "tax", "nearby", "chat", "research"}));
  // An entry that names no category is left out.
  EXPECT_EQ(union_strings(keys, {"cooking", "tax"}), (Names{"tax", "chat", "research", "nearby", "office"}));
  EXPECT_EQ(union_strings({}, {"tax"}), Names{});
}

json::Value chip(std::string_view name, int n) { return json::Value::object({{"이름", name}, {"n", n}}); }

TEST(MergeNamed, StoredChipsKeepTheirPlaceAndNamesAreNotRepeated) {
  const auto stored = json::Value::array({chip("요약", 1), json::Value::object({{"id", "x"}})});
  const std::vector<json::Value> added{chip("번역", 2), chip("요약", 3), chip("번역", 4),
                                       json::Value::object({{"이름", 5}}), json::Value("text")};
  // The stored unnamed chip already takes the empty name, so the added unnamed ones go.
  EXPECT_EQ(merge_named(stored, added),
            (std::vector<json::Value>{chip("요약", 1), json::Value::object({{"id", "x"}}), chip("번역", 2)}));
}

TEST(MergeNamed, AStoredValueThatIsNoArrayIsReplaced) {
  const std::vector<json::Value> added{chip("a", 1), json::Value::object(), json::Value(3), chip("a", 2)};
  const std::vector<json::Value> expected{chip("a", 1), json::Value::object()};
  EXPECT_EQ(merge_named(std::nullopt, added), expected);
  EXPECT_EQ(merge_named(json::Value::object({{"a", 1}}), added), expected);
  EXPECT_EQ(merge_named(json::Value::array({chip("b", 0)}), {}), (std::vector<json::Value>{chip("b", 0)}));
}

}  // namespace
}  // namespace tavrel::domain::starter
