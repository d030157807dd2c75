#include "domain/transcript/diff.hpp"

#include <gtest/gtest.h>

namespace tavrel::domain {
namespace {

using Lines = std::vector<std::string>;

std::string join(std::initializer_list<std::string_view> ls) {
  std::string out;
  for (auto l : ls) {
    out += l;
    out += '\n';
  }
  return out;
}

// Lines "l0" .. "l{n-1}", each followed by a line feed; `changed` lines get a suffix.
std::string numbered(int n, std::initializer_list<int> changed = {}, std::string_view suffix = "!") {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "l" + std::to_string(i);
    for (int c : changed)
      if (c == i) out += suffix;
    out += '\n';
  }
  return out;
}

TEST(LineDiff, NothingChanged) {
  EXPECT_TRUE(diff::line_diff("a\nb", "a\nb").empty());
  EXPECT_TRUE(diff::line_diff("a\nb", "a\nb\n").empty());
  EXPECT_TRUE(diff::line_diff("", "\n").empty());
  EXPECT_TRUE(diff::line_diff("", "").empty());
}

TEST(LineDiff, FromEmpty) { EXPECT_EQ(diff::line_diff("", "x\ny\n"), (Lines{"+x", "+y"})); }

TEST(LineDiff, ContextAroundOneChange) {
  auto old_text = join({"a", "b", "c", "d", "e", "f", "g", "h", "i"});
  auto new_text = join({"a", "b", "c", "d", "E", "f", "g", "h", "i"});
  EXPECT_EQ(diff::line_diff(old_text, new_text), (Lines{"⋯", " c", " d", "-e", "+E", " f", " g", "⋯"}));
}

TEST(LineDiff, NoEllipsisAtTheEdges) {
  EXPECT_EQ(diff::line_diff(join({"a", "b", "c", "d"}), join({"A", "b", "c", "d"})),
            (Lines{"-a", "+A", " b", " c", "⋯"}));
  EXPECT_EQ(diff::line_diff(join({"a", "b", "c", "d"}), join({"a", "b", "c", "D"})),
            (Lines{"⋯", " b", " c", "-d", "+D"}));
}

TEST(LineDiff, GapsBetweenChanges) {
  // A replaced line is two operations ("-" then "+"). Replacing l0 and l6 puts changes at operation
  // indexes 0-1 and 7-8: six apart, so the one operation in the middle (l3) is hidden.
  EXPECT_EQ(diff::line_diff(numbered(12), numbered(12, {0, 6})),
            (Lines{"-l0", "+l0!", " l1", " l2", "⋯", " l4", " l5", "-l6", "+l6!", " l7", " l8", "⋯"}));
  // Replacing l0 and l5: changes at 1 and 6, five apart, everything between is shown.
  EXPECT_EQ(diff::line_diff(numbered(12), numbered(12, {0, 5})),
            (Lines{"-l0", "+l0!", " l1", " l2", " l3", " l4", "-l5", "+l5!", " l6", " l7", "⋯"}));
}

TEST(LineDiff, RemovalBeforeAddition) {
  EXPECT_EQ(diff::line_diff("p\nx\nq", "p\ny\nq"), (Lines{" p", "-x", "+y", " q"}));
}

TEST(LineDiff, TabsAndWidth) {
  EXPECT_EQ(diff::line_diff("", "\tx"), (Lines{"+  x"}));
  std::string wide(201, 'w');
  EXPECT_EQ(diff::line_diff("", wide), (Lines{"+" + std::string(200, 'w') + "…"}));
  std::string hangul;
  for (int i = 0; i < 201; ++i) hangul += "한";
  auto cut = diff::line_diff("", hangul);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].substr(0, 1), "+");
  EXPECT_EQ(cut[0].size(), 1 + 200 * 3 + std::string("…").size());
  // A carriage return stays part of its line.
  EXPECT_EQ(diff::line_diff("a\r\n", "a\n"), (Lines{"-a\r", "+a"}));
}

TEST(LineDiff, CapsAtEightyLines) {
  std::string added;
  for (int i = 0; i < 100; ++i) added += "n" + std::to_string(i) + "\n";
  auto lines = diff::line_diff("", added);
  ASSERT_EQ(lines.size(), 81u);
  EXPECT_EQ(lines[79], "+n79");
  EXPECT_EQ(lines[80], "⋯ 그 밖에 20줄");
}

TEST(LineDiff, LargeInputsTakeThePrefixSuffixPath) {
  // 601 × 601 lines pass the 360,000 bound.
  auto one = diff::line_diff(numbered(601), numbered(601, {300}));
  EXPECT_EQ(one, (Lines{"⋯", " l298", " l299", "-l300", "+l300!", " l301", " l302", "⋯"}));
  // With two separated changes everything between shows as removed and added.
  auto two = diff::line_diff(numbered(601), numbered(601, {300, 303}));
  EXPECT_EQ(two, (Lines{"⋯", " l298", " l299", "-l300", "-l301", "-l302", "-l303", "+l300!", "+l301", "+l302",
                        "+l303!", " l304", " l305", "⋯"}));
  // 600 × 600 = 360,000 still takes the full diff, which keeps the equal lines between.
  auto full = diff::line_diff(numbered(600), numbered(600, {300, 303}));
  EXPECT_EQ(full, (Lines{"⋯", " l298", " l299", "-l300", "+l300!", " l301", " l302", "-l303", "+l303!", " l304",
                         " l305", "⋯"}));
}

TEST(LineDiff, HugeOneSidedInputDoesNotOverflowTheBound) {
  // 1 × 400,000 lines: the product passes the bound, so no table is built.
  std::string many;
  for (int i = 0; i < 400'000; ++i) many += "x\n";
  auto lines = diff::line_diff("y", many);
  ASSERT_EQ(lines.size(), 81u);
  EXPECT_EQ(lines[0], "-y");
}

TEST(AddedLines, TrailingLineFeeds) {
  EXPECT_EQ(diff::added_lines("a\nb\n"), (Lines{"+a", "+b"}));
  EXPECT_EQ(diff::added_lines("a\n\n"), (Lines{"+a", "+"}));
  EXPECT_TRUE(diff::added_lines("").empty());
  std::string many;
  for (int i = 0; i < 85; ++i) many += "z\n";
  auto lines = diff::added_lines(many);
  ASSERT_EQ(lines.size(), 81u);
  EXPECT_EQ(lines[80], "⋯ 그 밖에 5줄");
}

TEST(EditsDiff, EachRecordKeepsItsOwnLimits) {
  EXPECT_TRUE(diff::edits_diff({}).empty());
  json::Array same{json::Value::object({{"old_string", "a"}, {"new_string", "a"}})};
  EXPECT_TRUE(diff::edits_diff(same).empty());

  std::string many;
  for (int i = 0; i < 90; ++i) many += "n\n";
  json::Array two{json::Value::object({{"new_string", many}}),
                  json::Value::object({{"old_string", "x"}, {"new_string", json::Value(3)}}), json::Value("no record")};
  auto lines = diff::edits_diff(two);
  ASSERT_EQ(lines.size(), 82u);  // 80 + the summary line, then the second record's one line
  EXPECT_EQ(lines[80], "⋯ 그 밖에 10줄");
  EXPECT_EQ(lines[81], "-x");
}

}  // namespace
}  // namespace tavrel::domain
