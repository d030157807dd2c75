#include "domain/marks/workspace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::domain::workspace {
namespace {

using List = std::vector<Workspace>;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

List with_default(List rest) {
  rest.insert(rest.begin(), Workspace{"default", "기본"});
  return rest;
}

List numbered(std::size_t n) {
  List list;
  for (std::size_t i = 1; i < n; ++i) list.push_back({"w" + std::to_string(i), "일" + std::to_string(i)});
  return with_default(std::move(list));
}

struct ListCase {
  const char* what;
  List input;
  std::string error;  // empty: accepted
};

class ValidateList : public ::testing::TestWithParam<ListCase> {};

TEST_P(ValidateList, FirstBrokenRuleAnswers) {
  auto r = validate_list(GetParam().input);
  EXPECT_EQ(r ? std::string() : r.error(), GetParam().error) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateList,
    ::testing::Values(
        ListCase{"empty", {}, "워크스페이스는 1~20개여야 해요"},
        ListCase{"20 entries", numbered(20), ""},
        ListCase{"21 entries", numbered(21), "워크스페이스는 1~20개여야 해요"},
        ListCase{"default second", {{"home", "집"}, {"default", "기본"}}, "기본 워크스페이스(default)가 맨 앞에 있어야 해요"},
        ListCase{"40-byte id", with_default({{repeat("a", 40), "a"}}), ""},
        ListCase{"41-byte id", with_default({{repeat("a", 41), "a"}}),
                 "id `" + repeat("a", 41) + "` 는 영문, 숫자, -, _ 로 40자까지 쓸 수 있어요"},
        ListCase{"id with a dot", with_default({{"a.b", "a"}}), "id `a.b` 는 영문, 숫자, -, _ 로 40자까지 쓸 수 있어요"},
        ListCase{"empty id", with_default({{"", "a"}}), "id `` 는 영문, 숫자, -, _ 로 40자까지 쓸 수 있어요"},
        ListCase{"30 syllables (90 bytes)", with_default({{"w", repeat("가", 30)}}), ""},
        ListCase{"31 syllables", with_default({{"w", repeat("가", 31)}}), "이름은 1~30자여야 해요"},
        ListCase{"blank name", with_default({{"w", "  "}}), "이름은 1~30자여야 해요"},
        ListCase{"repeated id", with_default({{"w", "a"}, {"w", "b"}}), "id `w` 가 겹쳐요"},
        ListCase{"ids differing in case are two", with_default({{"w", "a"}, {"W", "b"}}), ""},
        ListCase{"names equal once trimmed", with_default({{"w", "회사"}, {"v", " 회사 "}}), "이름 `회사` 이 겹쳐요"},
        ListCase{"id checked before the name", with_default({{"a b", ""}}),
                 "id `a b` 는 영문, 숫자, -, _ 로 40자까지 쓸 수 있어요"}));

TEST(ValidateList, NamesComeBackTrimmed) {
  auto r = validate_list({{"default", " 기본 "}, {"Home_1", "\t집 "}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (List{{"default", "기본"}, {"Home_1", "집"}}));
}

TEST(ParseList, StoredTextOrTheDefault) {
  const List defaults{{"default", "기본"}};
  EXPECT_EQ(default_list(), defaults);
  EXPECT_EQ(parse_list(std::nullopt), defaults);
  EXPECT_EQ(parse_list("not json"), defaults);
  EXPECT_EQ(parse_list(R"([{"id":"home","name":"집"}])"), defaults);  // first id is not "default"
  EXPECT_EQ(parse_list(R"([{"id":"default","name":"기본"}] [])"), defaults);
  EXPECT_EQ(parse_list(R"([["default"," 기본 "],{"id":"w","name":"일","x":1}])"),
            (List{{"default", "기본"}, {"w", "일"}}));
}

TEST(ChipSetKey, DefaultHasTheBareKey) {
  EXPECT_EQ(chip_set_key("default"), "macros");
  EXPECT_EQ(chip_set_key("Default"), "macros@Default");
  EXPECT_EQ(chip_set_key("w-1"), "macros@w-1");
}

}  // namespace
}  // namespace tavrel::domain::workspace
