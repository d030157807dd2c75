#include "domain/tool_line.hpp"

#include <gtest/gtest.h>

namespace tavrel::domain {
namespace {

TEST(SummarizeToolResult, HeadCountAndError) {
  EXPECT_EQ(summarize_tool_result(" \n\t\n", false), std::nullopt);
  EXPECT_EQ(summarize_tool_result("", false), std::nullopt);
  EXPECT_EQ(summarize_tool_result("\n  ok  \n", false), std::optional<std::string>("  ⎿ ok"));
  EXPECT_EQ(summarize_tool_result("첫 줄\n\n둘\n  셋 ", false), std::optional<std::string>("  ⎿ 첫 줄 …+2줄"));
  EXPECT_EQ(summarize_tool_result("실패", true), std::optional<std::string>("  ⎿ ⚠️ 실패"));
  std::string head(161, 'h');
  EXPECT_EQ(summarize_tool_result(head + "\nmore", false),
            std::optional<std::string>("  ⎿ " + std::string(160, 'h') + "… …+1줄"));
}

TEST(ToolLines, RecognisedByTheirMarksAndStripped) {
  EXPECT_TRUE(is_tool_line("⏺ Read(a)"));
  EXPECT_TRUE(is_tool_line("  ⎿ ok"));
  EXPECT_TRUE(is_tool_line("  ± +x"));
  EXPECT_TRUE(is_tool_line("  ✎ why"));
  EXPECT_FALSE(is_tool_line(" ⎿ ok"));
  EXPECT_FALSE(is_tool_line("⏺"));
  EXPECT_FALSE(is_tool_line("text ⏺ Read"));

  EXPECT_EQ(strip_tool_lines("앞\n⏺ Bash(ls)\n  ✎ 목록\n  ⎿ a …+2줄\n  ± +x\n뒤\n"), "앞\n뒤");
  EXPECT_EQ(strip_tool_lines("⏺ Read(x)\n"), "");
  EXPECT_EQ(strip_tool_lines("a\n\nb"), "a\n\nb");
  EXPECT_EQ(strip_tool_lines(" ⎿ kept"), " ⎿ kept");
}

}  // namespace
}  // namespace tavrel::domain
