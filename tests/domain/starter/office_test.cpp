#include "domain/starter/office.hpp"

#include <gtest/gtest.h>

namespace tavrel::domain::starter {
namespace {

// A persona of which the office profile uses only the trade.
Persona trade(std::string label) {
  Persona p;
  p.label = std::move(label);
  return p;
}

using json::Value;

const std::string kHead =
    "# 사용자 사무실 정보\n\n"
    "타브렐 온보딩에서 사용자가 직접 적은 값이다. 양식 채우기, 문서 작성, 연락에 먼저 쓰고, 여기 없는 것만 짧게 "
    "묻는다.\n\n";

struct OfficeCase {
  std::string what;
  Value answers;
  std::string lines;  // after the persona line
};

class OfficeMarkdown : public ::testing::TestWithParam<OfficeCase> {};

TEST_P(OfficeMarkdown, WritesTheFixedLinesThenTheAnsweredQuestions) {
  const std::vector<OfficeField> fields{{"company", "회사 또는 사무소 이름", "예) x"},
                                        {"name", "대표자 이름", ""},
                                        {"phone", "대표 연락처", ""}};
  const Persona persona = trade("세무사");
  EXPECT_EQ(office_markdown(fields, persona, GetParam().answers), kHead + "- 업종: 세무사\n" + GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OfficeMarkdown,
    ::testing::Values(
        OfficeCase{"no answers", Value::object(), ""},
        OfficeCase{"not an object", Value::array({"한빛"}), ""},
        OfficeCase{"catalog order", Value::object({{"phone", "099-1"}, {"company", "한빛정밀"}}),
                   "- 회사 또는 사무소 이름: 한빛정밀\n- 대표 연락처: 099-1\n"},
        OfficeCase{"blank and empty skipped", Value::object({{"company", " \t "}, {"name", ""}, {"phone", "1"}}),
                   "- 대표 연락처: 1\n"},
        OfficeCase{"trimmed and flattened",
                   Value::object({{"company", "\u3000 한빛정밀\n솔바람점 "}, {"name", "김\r\n다온"}}),
                   "- 회사 또는 사무소 이름: 한빛정밀 솔바람점\n- 대표자 이름: 김\r 다온\n"},
        OfficeCase{"not a text", Value::object({{"company", 42}, {"name", true}, {"phone", nullptr}}), ""},
        OfficeCase{"unknown key", Value::object({{"fax", "02"}}), ""}),
    [](const auto& info) {
      std::string name;
      for (char ch : info.param.what) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

TEST(OfficeMarkdownPersona, TheTradeIsWrittenUnchanged) {
  const Persona persona = trade("제조\n유통");
  EXPECT_EQ(office_markdown({}, persona, Value::object()), kHead + "- 업종: 제조\n유통\n");
}

}  // namespace
}  // namespace tavrel::domain::starter
