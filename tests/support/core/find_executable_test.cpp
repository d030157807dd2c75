#include "support/core/find_executable.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "support/env_table.hpp"
#include "support/temp_dir.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::env_table;

class FindExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"a", "b", "c"}) fs::create_directory(root_ / d);
  }

  fs::path make(const fs::path& rel, bool exec) {
    const fs::path p = root_ / rel;
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, exec ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return p;
  }
  settings::EnvLookup path_of(const std::vector<std::string>& dirs) const {
    std::string path;
    for (const auto& d : dirs) path += (path.empty() ? "" : ":") + (root_ / d).string();
    return env_table({{"PATH", path}});
  }
  tavrel::testing::TempDir temp_;
  const fs::path root_ = temp_.path();
};

TEST_F(FindExecutable, FirstExecutableRegularFileOnPathWins) {
  make("a/tool", false);  // not executable: skipped
  fs::create_directory(root_ / "b" / "tool");  // a folder: skipped
  const fs::path want = make("c/tool", true);
  make("c/other", true);
  EXPECT_EQ(find_executable("tool", {}, path_of({"a", "b", "c"})), want);

  const fs::path earlier = make("b/other", true);
  EXPECT_EQ(find_executable("other", {}, path_of({"a", "b", "c"})), earlier);
  EXPECT_EQ(find_executable("missing", {}, path_of({"a", "b", "c"})), std::nullopt);
}

TEST_F(FindExecutable, ExtraFoldersComeAfterPath) {
  const fs::path in_extra = make("c/tool", true);
  const std::vector<fs::path> extra = {root_ / "a", root_ / "c"};
  EXPECT_EQ(find_executable("tool", extra, path_of({"b"})), in_extra);
  EXPECT_EQ(find_executable("tool", extra, env_table({})), in_extra);  // PATH unset
  const fs::path on_path = make("b/tool", true);
  EXPECT_EQ(find_executable("tool", extra, path_of({"b"})), on_path);
}

TEST_F(FindExecutable, NameWithASlashIsCheckedAsIs) {
  const fs::path tool = make("a/tool", true);
  make("b/tool", true);
  EXPECT_EQ(find_executable(tool.string(), {}, path_of({"b"})), tool);
  EXPECT_EQ(find_executable((root_ / "b/none").string(), {}, path_of({"b"})), std::nullopt);
  EXPECT_EQ(find_executable("a/tool", {}, path_of({"a", "b"})), std::nullopt);  // relative to cwd, no search
  EXPECT_EQ(find_executable(root_.string(), {}, path_of({})), std::nullopt);     // a folder
}

TEST_F(FindExecutable, EmptyPathEntriesAreNotTheCurrentFolder) {
  // The process's own current folder must not be searched through an empty PATH entry.
  const fs::path here = fs::current_path();
  fs::current_path(root_ / "a");
  make("a/tool", true);
  const auto found = find_executable("tool", {}, env_table({{"PATH", ":" + (root_ / "b").string() + "::"}}));
  fs::current_path(here);
  EXPECT_EQ(found, std::nullopt);
  EXPECT_EQ(find_executable("", {}, path_of({"a"})), std::nullopt);
}

}  // namespace
}  // namespace tavrel
