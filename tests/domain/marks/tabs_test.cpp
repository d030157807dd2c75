#include "domain/marks/tabs.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/marks/display.hpp"

namespace tavrel::domain::display {
namespace {

using Names = std::vector<std::string>;

struct MergeCase {
  const char* what;
  Names known, old_tabs, new_tabs, expected;
};

class MergeKnown : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeKnown, DropsOnlyRemovedTabsAndAppendsNewOnes) {
  const auto& c = GetParam();
  EXPECT_EQ(merge_known_channels(c.known, c.old_tabs, c.new_tabs), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Lists, MergeKnown,
    ::testing::Values(
        MergeCase{"same tabs", {"개발", "공모전"}, {"공모전"}, {"공모전"}, {"개발", "공모전"}},
        MergeCase{"a renamed tab: old name leaves, new one appended",
                  {"개발", "A", "B"}, {"A", "B"}, {"A", "C"}, {"개발", "A", "C"}},
        MergeCase{"a known name that never was a tab stays", {"개발", "마케팅"}, {"마케팅"}, {}, {"개발"}},
        MergeCase{"new tabs in their order, no repeats", {}, {}, {"C", "A", "C"}, {"C", "A"}},
        MergeCase{"a tab not known before stays out of the known list only when dropped",
                  {"개발"}, {"X"}, {}, {"개발"}}));

TEST(TabsOf, StoredListOrTheDefaultPair) {
  const Names builtin = built_in_channels();
  EXPECT_EQ(tabs_of(std::nullopt, builtin), (Names{"공모전", "노을바다"}));
  EXPECT_EQ(tabs_of("not json", builtin), (Names{"공모전", "노을바다"}));
  EXPECT_EQ(tabs_of(R"(["a",1])", builtin), (Names{"공모전", "노을바다"}));
  EXPECT_EQ(tabs_of(R"({"tabs":[]})", {"노을바다"}), (Names{"노을바다"}));
  // A stored list is cleaned and may be empty; it is not checked against the known channels.
  EXPECT_EQ(tabs_of(R"([" 업무 ","업무","[x]","밖"])", builtin), (Names{"업무", "밖"}));
  EXPECT_EQ(tabs_of("[]", builtin), Names{});
  EXPECT_EQ(tabs_of(R"([""," "])", builtin), Names{});
}

struct MoveCase {
  const char* what;
  Names old_tabs, new_tabs;
  std::vector<std::pair<std::string, std::string>> renames;
  const char* channel;
  std::optional<Patch<std::string>> expected;
};

class ChannelMove : public ::testing::TestWithParam<MoveCase> {};

TEST_P(ChannelMove, RenamesFirstThenDroppedTabsClear) {
  const auto& c = GetParam();
  EXPECT_EQ(channel_move(tab_moves(c.old_tabs, c.new_tabs, c.renames), c.channel), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChannelMove,
    ::testing::Values(
        MoveCase{"a renamed tab moves to its new name", {"A", "B"}, {"C", "B"}, {{"A", "C"}}, "A",
                 Patch<std::string>::set("C")},
        MoveCase{"a dropped tab clears", {"A", "B"}, {"B"}, {}, "A", Patch<std::string>::clear()},
        MoveCase{"a rename to a name that is no tab only drops", {"A"}, {"B"}, {{"A", "X"}}, "A",
                 Patch<std::string>::clear()},
        MoveCase{"a rename to itself changes nothing", {"A"}, {"A"}, {{"A", "A"}}, "A", std::nullopt},
        MoveCase{"the first rename from a name counts", {"A"}, {"B", "C"}, {{"A", "X"}, {"A", "C"}, {"A", "B"}}, "A",
                 Patch<std::string>::set("C")},
        MoveCase{"a kept tab and a channel that never was a tab stay", {"A", "B"}, {"B"}, {{"A", "B"}}, "개발",
                 std::nullopt},
        MoveCase{"a rename reaches a channel that was no tab", {}, {"B"}, {{"개발", "B"}}, "개발",
                 Patch<std::string>::set("B")}));

}  // namespace
}  // namespace tavrel::domain::display
