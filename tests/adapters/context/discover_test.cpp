#include "adapters/context/discover.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/temp_dir.hpp"

namespace tavrel::adapters::context {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

std::map<std::string, Item> by_title(const Group& g) {
  std::map<std::string, Item> out;
  for (const auto& item : g.items) out.emplace(item.title, item);
  return out;
}

TEST(Discover, ProjectScopeAlwaysHasItsSixFilesPresentOrMissing) {
  TempDir home;
  TempDir work;
  fs::create_directories(work / ".claude");
  const std::string agents = "\n---\n# Agents here\n";
  write_file(work / "AGENTS.md", agents);
  write_file(work / ".claude" / "settings.json", "{\n  \"x\": 1\n}\n");

  Group g = discover(home.path(), "project", "작업 폴더", work.path(), Scope::project);
  EXPECT_EQ(g.key, "project");
  EXPECT_EQ(g.note, work.path().string() + " — 이 폴더에서 클로드가 돈다");
  ASSERT_EQ(g.items.size(), 6u);
  // Present entries first, each sorted by lower-cased title.
  EXPECT_EQ(g.items[0].title, "AGENTS.md");
  EXPECT_EQ(g.items[0].subtitle, "Agents here");
  EXPECT_EQ(g.items[0].bytes, agents.size());
  EXPECT_EQ(g.items[1].title, "settings.json");
  EXPECT_EQ(g.items[1].subtitle, "{");
  const std::vector<std::string> missing = {".mcp.json", "CLAUDE.local.md", "CLAUDE.md", "settings.local.json"};
  for (std::size_t i = 0; i < missing.size(); ++i) {
    const Item& item = g.items[2 + i];
    EXPECT_EQ(item.title, missing[i]);
    EXPECT_TRUE(item.missing);
    EXPECT_FALSE(item.bytes);
    EXPECT_FALSE(item.subtitle);
    EXPECT_EQ(item.when, When::always);
  }
}

TEST(Discover, UserScopeFindsSkillsAgentsAndCommands) {
  TempDir home;
  const fs::path dot = home / ".claude";
  fs::create_directories(dot / "skills" / "deploy");
  fs::create_directories(dot / "skills" / "plain");
  fs::create_directories(dot / "skills" / "empty");
  fs::create_directories(dot / "agents" / "folder.md");
  fs::create_directories(dot / "commands");
  write_file(dot / "skills" / "deploy" / "SKILL.md", "---\nname: Deployer\ndescription: >\n---\n# Ships it\n");
  write_file(dot / "skills" / "plain" / "SKILL.md", "Just text\n");
  write_file(dot / "skills" / "loose.md", "not a skill folder");
  write_file(dot / "agents" / "a.md", "---\ndescription: Reviews code\n---\n");
  write_file(dot / "agents" / "b.MD", "capital extension");
  write_file(dot / "agents" / "notes", "no extension");
  write_file(dot / "commands" / "go.md", "");
  write_file(home / ".claude.json", "{}");
  fs::create_directory_symlink(dot / "skills" / "plain", dot / "skills" / "linked");

  Group g = discover(home.path(), "user", "내 계정 전체", dot, Scope::user);
  EXPECT_EQ(g.note, dot.string() + " — 어느 폴더에서 돌든 함께 실린다");
  auto items = by_title(g);
  EXPECT_EQ(items.size(), 3u + 3u + 2u + 1u) << "rules, settings, mcp; three skills; two agents; a command";

  // A block-marker description falls back to the first meaningful line: the name line.
  ASSERT_TRUE(items.contains("Deployer"));
  EXPECT_EQ(items["Deployer"].subtitle, "name: Deployer");
  EXPECT_EQ(items["Deployer"].path, (dot / "skills" / "deploy" / "SKILL.md").string());
  EXPECT_EQ(items["Deployer"].kind, Kind::skill);
  EXPECT_EQ(items["Deployer"].when, When::on_demand);
  EXPECT_EQ(items["plain"].subtitle, "Just text");
  EXPECT_EQ(items["linked"].path, (dot / "skills" / "linked" / "SKILL.md").string());
  EXPECT_FALSE(items.contains("empty"));

  EXPECT_EQ(items["a.md"].subtitle, "Reviews code");
  EXPECT_EQ(items["a.md"].kind, Kind::agent);
  EXPECT_FALSE(items["folder.md"].missing);
  EXPECT_FALSE(items["folder.md"].subtitle);
  EXPECT_FALSE(items.contains("b.MD"));
  EXPECT_FALSE(items.contains("notes"));
  EXPECT_EQ(items["go.md"].bytes, 0u);
  EXPECT_FALSE(items["go.md"].subtitle);
  EXPECT_EQ(items[".claude.json"].kind, Kind::mcp);
  EXPECT_EQ(items[".claude.json"].bytes, 2u);
}

TEST(Discover, LooksAtNoMoreThan200EntriesOfAFolder) {
  TempDir home;
  const fs::path agents = home / ".claude" / "agents";
  fs::create_directories(agents);
  for (int i = 0; i < 230; ++i) write_file(agents / ("a" + std::to_string(i) + ".md"), "x");
  Group g = discover(home.path(), "user", "t", home / ".claude", Scope::user);
  std::size_t found = 0;
  for (const auto& item : g.items) found += item.kind == Kind::agent ? 1 : 0;
  EXPECT_EQ(found, kMaxListed);
}

}  // namespace
}  // namespace tavrel::adapters::context
