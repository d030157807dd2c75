#include "domain/marks/display.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::domain {
namespace {

// Every channel rule is given the known names; the built-in ones unless a case says otherwise.
class Channels : public ::testing::Test {
 protected:
  const std::vector<std::string> builtin = display::built_in_channels();
};

TEST_F(Channels, BuiltInNames) {
  EXPECT_TRUE(display::is_known_channel("개발", builtin));
  EXPECT_FALSE(display::is_known_channel("개발 ", builtin));
  EXPECT_EQ(display::built_in_channels(),
            (std::vector<std::string>{"개발", "마케팅", "자유게시판", "공모전", "노을바다"}));
}

TEST_F(Channels, AGivenListAloneCountsEvenWhenEmpty) {
  std::vector<std::string> known;
  EXPECT_FALSE(display::is_known_channel("개발", known));
  EXPECT_TRUE(known.empty());
  known = {"리서치", "리서치"};
  EXPECT_TRUE(display::is_known_channel("리서치", known));
  EXPECT_EQ(known, (std::vector<std::string>{"리서치", "리서치"}));
  EXPECT_EQ(display::channel_of_title("[리서치] 보고", known), std::optional<std::string>("리서치"));
  EXPECT_EQ(display::channel_of_title("[개발] 보고", known), std::nullopt);
}

TEST_F(Channels, ChannelOfTitle) {
  EXPECT_EQ(display::channel_of_title("[개발] 로그인 버그", builtin), std::optional<std::string>("개발"));
  EXPECT_EQ(display::channel_of_title("[] 버그", builtin), std::nullopt);
  EXPECT_EQ(display::channel_of_title(" [개발] 버그", builtin), std::nullopt);
  EXPECT_EQ(display::channel_of_title("[미정] 버그", builtin), std::nullopt);
  EXPECT_EQ(display::channel_of_title("[개발", builtin), std::nullopt);
}

TEST(DefaultTabs, PicksTheTwoTabsInTheirOrder) {
  EXPECT_EQ(display::default_tabs({"개발", "마케팅", "자유게시판", "공모전", "노을바다"}),
            (std::vector<std::string>{"공모전", "노을바다"}));
  EXPECT_EQ(display::default_tabs({"노을바다", "개발"}), (std::vector<std::string>{"노을바다"}));
}

TEST_F(Channels, ApplyUpdate) {
  Display unread_thread;
  unread_thread.unread = true;
  unread_thread.channel = "개발";
  unread_thread.alias = "별명";
  unread_thread.read_at_ms = 5;

  {  // nothing given: unchanged
    EXPECT_EQ(display::apply_update({}, unread_thread, builtin), unread_thread);
  }
  {  // channel trimmed and known
    DisplayUpdate u;
    u.channel = Patch<std::string>::set("  마케팅  ");
    EXPECT_EQ(display::apply_update(u, unread_thread, builtin).channel, std::optional<std::string>("마케팅"));
  }
  {  // unknown channel clears rather than keeps
    DisplayUpdate u;
    u.channel = Patch<std::string>::set("미정");
    EXPECT_EQ(display::apply_update(u, unread_thread, builtin).channel, std::nullopt);
  }
  {  // null clears channel and alias
    DisplayUpdate u;
    u.channel = Patch<std::string>::clear();
    u.alias = Patch<std::string>::clear();
    auto d = display::apply_update(u, unread_thread, builtin);
    EXPECT_EQ(d.channel, std::nullopt);
    EXPECT_EQ(d.alias, std::nullopt);
  }
  {  // blank alias clears, a padded one is trimmed
    DisplayUpdate u;
    u.alias = Patch<std::string>::set(" \n\u3000");
    EXPECT_EQ(display::apply_update(u, unread_thread, builtin).alias, std::nullopt);
    u.alias = Patch<std::string>::set("  새 이름 ");
    EXPECT_EQ(display::apply_update(u, unread_thread, builtin).alias, std::optional<std::string>("새 이름"));
  }
  {  // a read time clears unread unless unread is given
    DisplayUpdate u;
    u.read_at_ms = Patch<std::int64_t>::set(100);
    auto d = display::apply_update(u, unread_thread, builtin);
    EXPECT_EQ(d.read_at_ms, std::optional<std::int64_t>(100));
    EXPECT_FALSE(d.unread);
    u.unread = true;
    EXPECT_TRUE(display::apply_update(u, unread_thread, builtin).unread);
  }
  {  // a null read time leaves unread alone
    DisplayUpdate u;
    u.read_at_ms = Patch<std::int64_t>::clear();
    auto d = display::apply_update(u, unread_thread, builtin);
    EXPECT_EQ(d.read_at_ms, std::nullopt);
    EXPECT_TRUE(d.unread);
  }
  {  // booleans replace
    DisplayUpdate u;
    u.archived = true;
    u.pinned = true;
    u.unread = false;
    auto d = display::apply_update(u, unread_thread, builtin);
    EXPECT_TRUE(d.archived && d.pinned);
    EXPECT_FALSE(d.unread);
  }
}

TEST(VisiblyDiffers, ReadTimesCountOnlyAcrossTheLastChange) {
  Display a, b;
  a.read_at_ms = 100;
  b.read_at_ms = 200;
  EXPECT_TRUE(display::visibly_differs(a, b, 150));
  a.read_at_ms = 200;
  b.read_at_ms = 300;
  EXPECT_FALSE(display::visibly_differs(a, b, 150));
  a.read_at_ms.reset();  // none counts as 0
  b.read_at_ms = 0;
  EXPECT_FALSE(display::visibly_differs(a, b, 150));

  Display c = b;
  c.alias = "";
  EXPECT_TRUE(display::visibly_differs(b, c, 150));  // set and not set differ, even when empty
  c = b;
  c.pinned = true;
  EXPECT_TRUE(display::visibly_differs(b, c, 0));
  c = b;
  c.channel = "개발";
  EXPECT_TRUE(display::visibly_differs(b, c, 0));
  c = b;
  c.unread = true;
  EXPECT_TRUE(display::visibly_differs(b, c, 0));
}

using Names = std::vector<std::string>;
using display::clean_channels;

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
}  // namespace tavrel::domain
