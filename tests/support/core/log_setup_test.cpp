#include "support/core/log_setup.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tavrel::log {
namespace {

TEST(LogFilter, SettingFallsBackToInfoAndHandsBackWhatItRejected) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<std::string> rejected;
    bool debug_on;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {"  ", std::nullopt, false},
      {" debug ", std::nullopt, true},
      {"lo ud", "lo ud", false},
      {" app=loud ", "app=loud", false},
  };
  for (const auto& c : cases) {
    FilterSetting s = filter_setting(c.value);
    EXPECT_EQ(s.rejected, c.rejected) << c.value.value_or("(unset)");
    EXPECT_TRUE(s.filter.enabled(Level::info, "tavrel_server"));
    EXPECT_EQ(s.filter.enabled(Level::debug, "tavrel_server"), c.debug_on) << c.value.value_or("(unset)");
  }
}

TEST(Log, ColourOnlyForATerminalWithoutNoColor) {
  EXPECT_TRUE(colour_wanted(true, std::nullopt));
  EXPECT_TRUE(colour_wanted(true, ""));
  EXPECT_FALSE(colour_wanted(true, "1"));
  EXPECT_FALSE(colour_wanted(false, std::nullopt));
  EXPECT_FALSE(colour_wanted(false, ""));
}

}  // namespace
}  // namespace tavrel::log
