#include "domain/transcript/tool_line.hpp"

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

namespace tavrel::domain {
namespace {

std::string use(std::string_view name, std::string_view input_json) {
  auto v = json::parse(input_json);
  EXPECT_TRUE(v) << input_json;
  return summarize_tool_use(name, &*v);
}

TEST(SummarizeToolUse, SummaryValues) {
  EXPECT_EQ(use("Read", R"({"file_path":"a/b.rs"})"), "⏺ Read(a/b.rs)");
  EXPECT_EQ(summarize_tool_use("Read", nullptr), "⏺ Read");
  EXPECT_EQ(use("Read", R"({"file_path":null,"notebook_path":"n"})"), "⏺ Read");
  EXPECT_EQ(use("NotebookEdit", R"({"notebook_path":"n.ipynb"})"), "⏺ NotebookEdit(n.ipynb)");
  EXPECT_EQ(use("Bash", R"({"command":"ls\ncd x"})"), "⏺ Bash(ls ⏎ cd x)");
  EXPECT_EQ(use("Bash", R"({"command":"ls  \n"})"), "⏺ Bash(ls ⏎)");
  EXPECT_EQ(use("Grep", R"({"pattern":"foo","path":"src"})"), "⏺ Grep(foo in src)");
  EXPECT_EQ(use("Grep", R"({"pattern":"foo","path":null})"), "⏺ Grep(foo)");
  EXPECT_EQ(use("Glob", R"({"pattern":"**/*.rs"})"), "⏺ Glob(**/*.rs)");
  EXPECT_EQ(use("Task", R"({"subagent_type":"general"})"), "⏺ Task(general)");
  EXPECT_EQ(use("Skill", R"({"command":"deploy"})"), "⏺ Skill(deploy)");
  EXPECT_EQ(use("WebFetch", R"({"url":"https://a.kr"})"), "⏺ WebFetch(https://a.kr)");
  EXPECT_EQ(use("WebSearch", R"({"query":12})"), "⏺ WebSearch(12)");
  EXPECT_EQ(use("TodoWrite", R"({"todos":[1,2,3]})"), "⏺ TodoWrite(3개 항목)");
  EXPECT_EQ(use("TodoWrite", R"({"todos":{}})"), "⏺ TodoWrite");
  EXPECT_EQ(use("Name", R"({"b":1,"a":2})"), "⏺ Name(a,b)");
  EXPECT_EQ(use("Name", R"("x")"), "⏺ Name(x)");
  EXPECT_EQ(use("Name", R"([1,{"k":true}])"), R"(⏺ Name([1,{"k":true}]))");
  EXPECT_EQ(use("Bash", R"("ls")"), "⏺ Bash");  // a named tool looks keys up in objects only
}

TEST(SummarizeToolUse, DescriptionLine) {
  EXPECT_EQ(use("Bash", R"({"command":"ls","description":"  목록 보기  \n둘째 줄"})"), "⏺ Bash(ls)\n  ✎ 목록 보기");
  EXPECT_EQ(use("Bash", R"({"command":"ls","description":7,"reason":"이유"})"), "⏺ Bash(ls)\n  ✎ 이유");
  EXPECT_EQ(use("Bash", R"({"command":"ls","description":"  \n"})"), "⏺ Bash(ls)");
  EXPECT_EQ(use("Task", R"({"description":"조사"})"), "⏺ Task(조사)");
}

TEST(SummarizeToolUse, DiffLines) {
  EXPECT_EQ(use("Edit", R"({"file_path":"f","old_string":"a","new_string":"a"})"), "⏺ Edit(f)");
  EXPECT_EQ(use("Edit", R"({"file_path":"f","old_string":"a\nb","new_string":"a\nc"})"),
            "⏺ Edit(f)\n  ±  a\n  ± -b\n  ± +c");
  EXPECT_EQ(use("Write", R"({"file_path":"f","content":"x\ny\nz\n"})"), "⏺ Write(f)\n  ± +x\n  ± +y\n  ± +z");
  EXPECT_EQ(use("Write", R"({"file_path":"f","content":5})"), "⏺ Write(f)");
  EXPECT_EQ(use("NotebookEdit", R"({"notebook_path":"n","old_source":"","new_source":"p"})"),
            "⏺ NotebookEdit(n)\n  ± +p");
  EXPECT_EQ(use("MultiEdit", R"({"file_path":"f","edits":[{"old_string":"a","new_string":"b"},)"
                             R"({"old_string":"c","new_string":"c"},{"old_string":1,"new_string":"d"}]})"),
            "⏺ MultiEdit(f)\n  ± -a\n  ± +b\n  ± +d");
  EXPECT_EQ(use("MultiEdit", R"({"file_path":"f","edits":"x"})"), "⏺ MultiEdit(f)");
  // Every line a call produces is a transcript line, so the history strips it whole.
  EXPECT_EQ(strip_tool_lines(use("Edit", R"({"file_path":"f","old_string":"a","new_string":"b","reason":"r"})")), "");
}

}  // namespace
}  // namespace tavrel::domain
