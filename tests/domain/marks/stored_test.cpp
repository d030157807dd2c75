#include "domain/marks/stored.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::domain::marks {
namespace {

TEST(ParseJson, WholeTextMustBeOneValue) {
  EXPECT_EQ(parse_json(R"( [1] )"), json::Value::array({1}));
  EXPECT_EQ(parse_json("[1] x"), std::nullopt);
  EXPECT_EQ(parse_json(""), std::nullopt);
}

TEST(LogFields, ChipNamesAndIds) {
  auto macros = json::parse(R"([{"이름":"요약"},{"이름":3},"x",{"id":"a"},{"이름":"번역"}])");
  EXPECT_EQ(chip_names(*macros), (std::vector<std::string>{"요약", "번역"}));
  EXPECT_TRUE(chip_names(json::Value::object()).empty());
  auto definition = json::parse(R"({"chips":[{"id":"goal"},{"id":1},{"label":"x"},{"id":"note"}]})");
  EXPECT_EQ(chip_ids(*definition), (std::vector<std::string>{"goal", "note"}));
  EXPECT_TRUE(chip_ids(json::Value::array()).empty());
}

}  // namespace
}  // namespace tavrel::domain::marks
