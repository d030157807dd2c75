#include "domain/chat/directive.hpp"

#include <gtest/gtest.h>

namespace tavrel::domain {
namespace {

struct Case {
  std::string in;
  std::optional<std::string> effort;
  std::optional<std::string> model;
  bool new_session;
  std::string text;
};

const std::optional<std::string> kNone;
const std::optional<std::string> kFable = std::string(directive::kOneAnswerModel);
std::optional<std::string> e(const char* s) { return std::string(s); }

class Parse : public ::testing::TestWithParam<Case> {};

TEST_P(Parse, Reads) {
  const auto& c = GetParam();
  auto d = directive::parse(c.in);
  EXPECT_EQ(d.effort, c.effort) << c.in;
  EXPECT_EQ(d.model, c.model) << c.in;
  EXPECT_EQ(d.new_session, c.new_session) << c.in;
  EXPECT_EQ(d.text, c.text) << c.in;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, Parse,
    ::testing::Values(Case{"", kNone, kNone, false, ""},
                      Case{"   ", kNone, kNone, false, "   "},
                      Case{"!high 고쳐 줘", e("high"), kNone, false, "고쳐 줘"},
                      Case{"!HIGH\n고쳐 줘", e("high"), kNone, false, "고쳐 줘"},
                      Case{"!low !max 해 줘", e("max"), kNone, false, "해 줘"},
                      Case{"!high", e("high"), kNone, false, ""},
                      Case{"! high 해 줘", kNone, kNone, false, "! high 해 줘"},
                      Case{"!", kNone, kNone, false, "!"},
                      Case{"!high, 해 줘", kNone, kNone, false, "!high, 해 줘"},
                      Case{"!high !foo 해 줘", e("high"), kNone, false, "!foo 해 줘"},
                      Case{"  !새로 안녕", kNone, kNone, true, "안녕"},
                      Case{"fable: 정리해 줘", e("medium"), kFable, false, "정리해 줘"},
                      Case{"Fable, 정리해 줘", e("medium"), kFable, false, "정리해 줘"},
                      Case{"!fable !low 정리", e("low"), kFable, false, "정리"},
                      Case{"!low fable 정리", e("low"), kFable, false, "정리"},
                      Case{"!새로 페이블. !xhigh 요약", e("xhigh"), kFable, true, "요약"},
                      Case{"fable fable 정리", e("medium"), kFable, false, "fable 정리"},
                      Case{"fabled 정리", kNone, kNone, false, "fabled 정리"},
                      Case{"정리 fable", kNone, kNone, false, "정리 fable"},
                      Case{"!fable", e("medium"), kFable, false, ""},
                      Case{"  안녕", kNone, kNone, false, "  안녕"},
                      Case{"!high ", e("high"), kNone, false, ""},
                      Case{"!high  해 줘  ", e("high"), kNone, false, "해 줘  "},
                      Case{"!Xhigh\u3000해 줘", e("xhigh"), kNone, false, "해 줘"},  // ideographic space
                      Case{"!새로!high 해", kNone, kNone, false, "!새로!high 해"},
                      Case{"fable:,. 해", e("medium"), kFable, false, "해"}));

}  // namespace
}  // namespace tavrel::domain
