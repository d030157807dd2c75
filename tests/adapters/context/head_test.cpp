#include "adapters/context/head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace tavrel::adapters::fs_context {
namespace {

using testing::TempDir;
using testing::write_file;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(FrontMatter, ReadsNameAndDescriptionOfTheOpeningBlock) {
  struct Case {
    std::string name;
    std::string text;
    FrontMatter want;
  };
  const std::vector<Case> cases = {
      {"plain", "---\nname: deploy\ndescription: Ships the build\n---\nbody", {"deploy", "Ships the build"}},
      {"last of each wins", "---\nname: a\ndescription: one\nname: b\ndescription: two\n---\n", {"b", "two"}},
      {"opening fence may carry blanks", "  ---  \r\nname: x\r\n---\r\n", {"x", std::nullopt}},
      {"no fence on the first line", "\n---\nname: x\n---\n", {}},
      {"blanks before the key do not count", "---\n  name: x\n\tdescription: y\n---\n", {}},
      {"key is case-sensitive", "---\nName: x\n---\n", {}},
      {"blanks before the colon", "---\nname   :   spaced  \n---\n", {"spaced", std::nullopt}},
      {"a longer key is another key", "---\nnames: x\ndescription_long: y\n---\n", {}},
      {"double then single quotes", "---\nname: \"\"'quoted'\"\"\ndescription: ' both '\n---\n",
       {"quoted", "both"}},
      {"block markers give nothing", "---\ndescription: |\ndescription: >\nname: >-\n---\n", {}},
      {"an empty value gives nothing", "---\nname:\ndescription: \"\"\n---\n", {}},
      {"a block marker does not undo an earlier value", "---\ndescription: kept\ndescription: >\n---\n",
       {std::nullopt, "kept"}},
      {"ends at the closing fence", "---\nname: in\n---\nname: out\n", {"in", std::nullopt}},
      {"ends at the end of the text", "---\nname: open", {"open", std::nullopt}},
      {"value holds a colon", "---\ndescription: a: b\n---\n", {std::nullopt, "a: b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(front_matter(c.text), c.want) << c.name;
  }
}

TEST(FrontMatter, CutsLongValuesAt160Characters) {
  const std::string exact = repeat("가", 160);
  const std::string longer = repeat("가", 161);
  EXPECT_EQ(front_matter("---\ndescription: " + exact + "\n").description, exact);
  EXPECT_EQ(front_matter("---\ndescription: " + longer + "\n").description, repeat("가", 159) + "…");
}

TEST(FirstLine, TakesTheFirstMeaningfulLineWithoutHeadingMarks) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"heading", "# Project rules\nbody", "Project rules"},
      {"blank and fence lines passed over", "\n   \n---\n## Deep heading  \n", "Deep heading"},
      {"marks only at the very start", "  # not a heading", "# not a heading"},
      {"marks only is blank", "###\n# \nnext", "next"},
      {"json opening brace", "{\n  \"a\": 1\n}", "{"},
      {"crlf lines", "\r\n\r\nline\r\n", "line"},
      {"nothing meaningful", "\n---\n#\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_line(c.text), c.want) << c.name;
  }
  EXPECT_EQ(first_line(repeat("a", 120)), repeat("a", 120));
  EXPECT_EQ(first_line("# " + repeat("é", 121)), repeat("é", 119) + "…");
}

TEST(CutChars, CountsCharactersNotBytes) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "ab…"},
      {"한글이다", 4, "한글이다"},
      {"한글입니다", 4, "한글입…"},
      {"🙂🙂🙂", 2, "🙂…"},
      {repeat("x", 161), 160, repeat("x", 159) + "…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_chars(c.text, c.n), c.want) << c.text << " / " << c.n;
  }
}

TEST(ReadHead, ReadsAtMost4096BytesAndMarksACutCharacter) {
  TempDir dir;
  // 4,095 bytes of ASCII, then a three-byte character whose first byte is the 4,096th.
  const std::string text = "# Title\n" + repeat("a", 4095 - 8) + "가" + repeat("b", 100);
  write_file(dir / "big.md", text);
  auto head = read_head(dir / "big.md");
  ASSERT_TRUE(head);
  EXPECT_EQ(first_line(*head), "Title");
  EXPECT_TRUE(head->ends_with(repeat("a", 10) + "\xEF\xBF\xBD")) << head->substr(head->size() - 20);
  EXPECT_EQ(head->find('b'), std::string::npos);

  write_file(dir / "small.md", "짧다");
  EXPECT_EQ(read_head(dir / "small.md"), "짧다");
  EXPECT_EQ(read_head(dir / "absent.md"), std::nullopt);
}

TEST(ReadHead, NeverWaitsOnAFifoNorReadsAFolder) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe.md").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder.md");
  EXPECT_EQ(read_head(dir / "pipe.md"), std::nullopt);
  EXPECT_EQ(read_head(dir / "folder.md"), std::nullopt);
  EXPECT_TRUE(size_of(dir / "pipe.md"));
  EXPECT_EQ(size_of(dir / "absent"), std::nullopt);
}

}  // namespace
}  // namespace tavrel::adapters::fs_context
