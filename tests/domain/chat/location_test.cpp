#include "domain/chat/location.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "domain/chat/slash_command.hpp"

namespace tavrel::domain {
namespace {

Location at(double lat, double lon) {
  Location l;
  l.lat = lat;
  l.lon = lon;
  return l;
}

TEST(FromRequest, BoundsAreInclusiveAndNonFiniteIsRefused) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(Location::from_request(at(90, -180)));
  EXPECT_TRUE(Location::from_request(at(-90, 180)));
  for (auto [lat, lon] : {std::pair{90.00001, 0.0}, {0.0, 180.5}, {nan, 0.0}, {0.0, nan}, {inf, 0.0}, {0.0, -inf}})
    EXPECT_FALSE(Location::from_request(at(lat, lon))) << lat << "," << lon;
}

TEST(FromRequest, RoundsHalvesAwayFromZero) {
  auto l = Location::from_request(at(37.56656, 126.97804));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->lat, 37.5666);
  EXPECT_EQ(l->lon, 126.978);
  // 0.00005 × 10000 is exactly 0.5 in binary: the half goes away from zero, both ways.
  EXPECT_EQ(Location::from_request(at(0.00005, -0.00005))->lat, 0.0001);
  EXPECT_EQ(Location::from_request(at(0.00005, -0.00005))->lon, -0.0001);
  // 2.5 would go to 2 under ties-to-even.
  EXPECT_EQ(Location::from_request(at(0.00025, 37.00005))->lat, 0.0003);
  EXPECT_EQ(Location::from_request(at(0.00025, 37.00005))->lon, 37.0001);
  // A tiny negative value rounds to a negative zero, which keeps its sign in the line.
  auto z = Location::from_request(at(-0.00001, 0));
  ASSERT_TRUE(z);
  EXPECT_TRUE(std::signbit(z->lat));
  EXPECT_EQ(location::prompt_line(*z), "[내 위치] -0.0000, 0.0000");
}

TEST(FromRequest, Accuracy) {
  auto with = [](double acc) {
    Location l = at(1, 2);
    l.accuracy_m = acc;
    return Location::from_request(l)->accuracy_m;
  };
  EXPECT_EQ(with(12.5), 13.0);
  EXPECT_EQ(with(0.3), 0.0);
  EXPECT_EQ(with(0), std::nullopt);
  EXPECT_EQ(with(-3), std::nullopt);
  EXPECT_EQ(with(std::numeric_limits<double>::infinity()), std::nullopt);
  EXPECT_EQ(with(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
}

TEST(FromRequest, Label) {
  auto with = [](std::string label) {
    Location l = at(1, 2);
    l.label = std::move(label);
    return Location::from_request(l)->label;
  };
  EXPECT_EQ(with("   "), std::nullopt);
  EXPECT_EQ(with("\n\r\n"), std::nullopt);
  EXPECT_EQ(with(" 서울\r\n역 \u3000"), std::optional<std::string>("서울  역"));
  std::string long_label;
  for (int i = 0; i < 130; ++i) long_label += "집";
  std::string first120;
  for (int i = 0; i < 120; ++i) first120 += "집";
  EXPECT_EQ(with(long_label), first120);
}

TEST(PromptLine, Forms) {
  Location l = at(37.5, 127);
  EXPECT_EQ(location::prompt_line(l), "[내 위치] 37.5000, 127.0000");
  l.label = "집";
  l.accuracy_m = 8;
  EXPECT_EQ(location::prompt_line(l), "[내 위치] 집 (37.5000, 127.0000, ±8m)");
  auto cleaned = Location::from_request(at(37.56656, 126.97804));
  EXPECT_EQ(location::prompt_line(*cleaned), "[내 위치] 37.5666, 126.9780");
  Location zero = at(1, 2);
  zero.accuracy_m = 0;  // as cleaned from 0.3
  EXPECT_EQ(location::prompt_line(zero), "[내 위치] 1.0000, 2.0000, ±0m");
}

TEST(PromptLine, ExactTiesGoToTheEvenDigit) {
  // 0.03125 and 0.09375 are exact in binary: ties at the fourth decimal.
  EXPECT_EQ(location::prompt_line(at(0.03125, 0.09375)), "[내 위치] 0.0312, 0.0938");
  Location l = at(0, 0);
  l.accuracy_m = 12.5;
  EXPECT_EQ(location::prompt_line(l), "[내 위치] 0.0000, 0.0000, ±12m");
  l.accuracy_m = 13.5;
  EXPECT_EQ(location::prompt_line(l), "[내 위치] 0.0000, 0.0000, ±14m");
}

TEST(ReportAge, Units) {
  struct Case {
    std::int64_t minutes;
    std::optional<std::string> label;
  };
  for (const auto& c : {Case{-5, std::nullopt}, Case{1, std::nullopt}, Case{2, "2분 전 보고"},
                        Case{59, "59분 전 보고"}, Case{60, "1시간 전 보고"}, Case{119, "1시간 전 보고"},
                        Case{1439, "23시간 전 보고"}, Case{1440, "1일 전 보고"}, Case{4000, "2일 전 보고"}}) {
    EXPECT_EQ(location::report_age(at(1, 2), c.minutes).label, c.label) << c.minutes;
  }
  Location home = at(1, 2);
  home.label = "집";
  home.accuracy_m = 5;
  auto aged = location::report_age(home, 5);
  EXPECT_EQ(aged.label, std::optional<std::string>("집 · 5분 전 보고"));
  EXPECT_EQ(aged.accuracy_m, 5.0);
  EXPECT_EQ(aged.lat, 1.0);
}

TEST(AttachToPrompt, LineGoesBehindSlashCommands) {
  Location l = at(37.5, 127);
  const std::string line = "[내 위치] 37.5000, 127.0000";
  EXPECT_EQ(location::attach_to_prompt("안녕", std::nullopt), "안녕");
  EXPECT_EQ(location::attach_to_prompt("안녕", l), line + "\n\n안녕");
  EXPECT_EQ(location::attach_to_prompt("/compact", l), "/compact\n\n" + line);
  EXPECT_EQ(location::attach_to_prompt(" /compact", l), line + "\n\n /compact");
}

TEST(IsSlashCommand, Cases) {
  for (auto yes : {"/compact", "/review-pr 12", "/mcp:tool\nmore", "/a1", "/x\u3000rest"})
    EXPECT_TRUE(is_slash_command(yes)) << yes;
  for (auto no : {"", "/", "/ compact", " /compact", "/1abc", "/a/b", "/한글", "/a.b", "/-x", "compact"})
    EXPECT_FALSE(is_slash_command(no)) << no;
}

}  // namespace
}  // namespace tavrel::domain
