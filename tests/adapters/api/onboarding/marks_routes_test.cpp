#include "adapters/api/onboarding/marks_routes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::adapters::http_marks {
namespace {

struct RevCase {
  const char* body;
  std::optional<std::int64_t> expected;
};

class ExpectedRev : public ::testing::TestWithParam<RevCase> {};

TEST_P(ExpectedRev, OnlyIntegersInTheSignedRangeCount) {
  auto body = json::parse(GetParam().body);
  ASSERT_TRUE(body);
  EXPECT_EQ(expected_rev(*body), GetParam().expected) << GetParam().body;
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ExpectedRev,
    ::testing::Values(RevCase{R"({"rev":3})", 3}, RevCase{R"({"rev":0})", 0}, RevCase{R"({"rev":-1})", -1},
                      RevCase{R"({"rev":9223372036854775807})", INT64_MAX},
                      RevCase{R"({"rev":-9223372036854775808})", INT64_MIN},
                      RevCase{R"({"rev":9223372036854775808})", std::nullopt},
                      RevCase{R"({"rev":3.0})", std::nullopt}, RevCase{R"({"rev":"3"})", std::nullopt},
                      RevCase{R"({"rev":null})", std::nullopt}, RevCase{R"({"rev":true})", std::nullopt},
                      RevCase{R"({})", std::nullopt}, RevCase{R"([3])", std::nullopt}));

TEST(ParseJson, WholeTextMustBeOneValue) {
  EXPECT_EQ(parse_json(R"( [1] )"), json::Value::array({1}));
  EXPECT_EQ(parse_json("[1] x"), std::nullopt);
  EXPECT_EQ(parse_json(""), std::nullopt);
}

TEST(LogFields, ChipNamesIdsAndTheAgent) {
  auto macros = json::parse(R"([{"이름":"요약"},{"이름":3},"x",{"id":"a"},{"이름":"번역"}])");
  EXPECT_EQ(chip_names(*macros), (std::vector<std::string>{"요약", "번역"}));
  EXPECT_TRUE(chip_names(json::Value::object()).empty());
  auto definition = json::parse(R"({"chips":[{"id":"goal"},{"id":1},{"label":"x"},{"id":"note"}]})");
  EXPECT_EQ(chip_ids(*definition), (std::vector<std::string>{"goal", "note"}));
  EXPECT_TRUE(chip_ids(json::Value::array()).empty());

  http::Request request;
  EXPECT_EQ(log_agent(request), "-");
  request.headers.set("user-agent", "curl/8.0\t(x)");
  EXPECT_EQ(log_agent(request), "curl/8.0\t(x)");
  request.headers.set("user-agent", "앱/1");
  EXPECT_EQ(log_agent(request), "-");
}

}  // namespace
}  // namespace tavrel::adapters::http_marks
