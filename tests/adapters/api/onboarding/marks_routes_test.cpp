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

TEST(LogFields, TheAgent) {
  http::Request request;
  EXPECT_EQ(log_agent(request), "-");
  request.headers.set("user-agent", "curl/8.0\t(x)");
  EXPECT_EQ(log_agent(request), "curl/8.0\t(x)");
  request.headers.set("user-agent", "앱/1");
  EXPECT_EQ(log_agent(request), "-");
}

}  // namespace
}  // namespace tavrel::adapters::http_marks
