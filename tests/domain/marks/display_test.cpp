#include "domain/marks/display.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tavrel::domain {
namespace {

// The channel list is process-wide: every test leaves it unset again.
class Channels : public ::testing::Test {
 protected:
  void TearDown() override { display::unset_channels(); }
};

TEST_F(Channels, BuiltInNamesCountWhileUnset) {
  EXPECT_TRUE(display::is_known_channel("개발"));
  EXPECT_FALSE(display::is_known_channel("개발 "));
  EXPECT_EQ(display::known_channels(),
            (std::vector<std::string>{"개발", "마케팅", "자유게시판", "공모전", "노을바다"}));
}

TEST_F(Channels, ASetListAloneCountsEvenWhenEmpty) {
  display::set_channels({});
  EXPECT_FALSE(display::is_known_channel("개발"));
  EXPECT_TRUE(display::known_channels().empty());
  display::set_channels({"리서치", "리서치"});
  EXPECT_TRUE(display::is_known_channel("리서치"));
  EXPECT_EQ(display::known_channels(), (std::vector<std::string>{"리서치", "리서치"}));
  EXPECT_EQ(display::channel_of_title("[리서치] 보고"), std::optional<std::string>("리서치"));
  EXPECT_EQ(display::channel_of_title("[개발] 보고"), std::nullopt);
}

TEST_F(Channels, ChannelOfTitle) {
  EXPECT_EQ(display::channel_of_title("[개발] 로그인 버그"), std::optional<std::string>("개발"));
  EXPECT_EQ(display::channel_of_title("[] 버그"), std::nullopt);
  EXPECT_EQ(display::channel_of_title(" [개발] 버그"), std::nullopt);
  EXPECT_EQ(display::channel_of_title("[미정] 버그"), std::nullopt);
  EXPECT_EQ(display::channel_of_title("[개발"), std::nullopt);
}

TEST_F(Channels, ReadersAndAWriterRunTogether) {
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([w] {
      for (int i = 0; i < 2000; ++i) {
        if (w == 0 && i % 10 == 0)
          display::set_channels({"개발", "x" + std::to_string(i)});
        else
          EXPECT_TRUE(display::is_known_channel("개발"));
      }
    });
  }
  for (auto& t : workers) t.join();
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
    EXPECT_EQ(display::apply_update({}, unread_thread), unread_thread);
  }
  {  // channel trimmed and known
    DisplayUpdate u;
    u.channel = Patch<std::string>::set("  마케팅  ");
    EXPECT_EQ(display::apply_update(u, unread_thread).channel, std::optional<std::string>("마케팅"));
  }
  {  // unknown channel clears rather than keeps
    DisplayUpdate u;
    u.channel = Patch<std::string>::set("미정");
    EXPECT_EQ(display::apply_update(u, unread_thread).channel, std::nullopt);
  }
  {  // null clears channel and alias
    DisplayUpdate u;
    u.channel = Patch<std::string>::clear();
    u.alias = Patch<std::string>::clear();
    auto d = display::apply_update(u, unread_thread);
    EXPECT_EQ(d.channel, std::nullopt);
    EXPECT_EQ(d.alias, std::nullopt);
  }
  {  // blank alias clears, a padded one is trimmed
    DisplayUpdate u;
    u.alias = Patch<std::string>::set(" \n\u3000");
    EXPECT_EQ(display::apply_update(u, unread_thread).alias, std::nullopt);
    u.alias = Patch<std::string>::set("  새 이름 ");
    EXPECT_EQ(display::apply_update(u, unread_thread).alias, std::optional<std::string>("새 이름"));
  }
  {  // a read time clears unread unless unread is given
    DisplayUpdate u;
    u.read_at_ms = Patch<std::int64_t>::set(100);
    auto d = display::apply_update(u, unread_thread);
    EXPECT_EQ(d.read_at_ms, std::optional<std::int64_t>(100));
    EXPECT_FALSE(d.unread);
    u.unread = true;
    EXPECT_TRUE(display::apply_update(u, unread_thread).unread);
  }
  {  // a null read time leaves unread alone
    DisplayUpdate u;
    u.read_at_ms = Patch<std::int64_t>::clear();
    auto d = display::apply_update(u, unread_thread);
    EXPECT_EQ(d.read_at_ms, std::nullopt);
    EXPECT_TRUE(d.unread);
  }
  {  // booleans replace
    DisplayUpdate u;
    u.archived = true;
    u.pinned = true;
    u.unread = false;
    auto d = display::apply_update(u, unread_thread);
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

}  // namespace
}  // namespace tavrel::domain
