#include "adapters/api/onboarding/channels.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::adapters::http_onboarding {
namespace {

using Names = std::vector<std::string>;

struct CleanCase {
  const char* what;
  Names input;
  Names expected;
};

class CleanChannels : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanChannels, KeepsOnlyStorableNames) {
  EXPECT_EQ(clean_channels(GetParam().input), GetParam().expected) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Lists, CleanChannels,
    ::testing::Values(
        CleanCase{"empty list", {}, {}},
        CleanCase{"trimmed, repeat, bracket, too long and empty dropped",
                  {"  개발  ", "개발", "[공지]", "가나다라마바사아자차카타파하", "", "\t \n"},
                  {"개발"}},
        CleanCase{"order kept", {"노을바다", "개발", "공모전"}, {"노을바다", "개발", "공모전"}},
        // 12 Hangul syllables are 36 bytes: the limit counts characters, not bytes
        CleanCase{"twelve characters kept, thirteen dropped",
                  {"가나다라마바사아자차카타", "가나다라마바사아자차카타파", "abcdefghijkl", "abcdefghijklm"},
                  {"가나다라마바사아자차카타", "abcdefghijkl"}},
        CleanCase{"a lone bracket of either kind is enough", {"a]b", "a[b", "ab"}, {"ab"}},
        CleanCase{"repeats compare case-sensitively after trimming", {"Dev", "dev", "Dev "}, {"Dev", "dev"}},
        CleanCase{"ideographic space is white space", {"\xE3\x80\x80마케팅\xE3\x80\x80"}, {"마케팅"}},
        CleanCase{"inner spaces stay", {" 자유 게시판 "}, {"자유 게시판"}}));

}  // namespace
}  // namespace tavrel::adapters::http_onboarding
