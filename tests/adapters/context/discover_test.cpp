#include "adapters/context/discover.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adapters/context/path_guard.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::adapters::context {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The file view's roots for a home folder and, when given, a work folder.
std::vector<fs::path> roots_of(const fs::path& home, std::optional<fs::path> work = std::nullopt) {
  ContextSettings settings;
  settings.home = home;
  settings.work_dir = std::move(work);
  return allowed_roots(settings);
}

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

  Group g = discover(home.path(), "project", "작업 폴더", work.path(), Scope::project, roots_of(home.path(), work.path()));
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

  Group g = discover(home.path(), "user", "내 계정 전체", dot, Scope::user, roots_of(home.path()));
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

// An entry's text comes only from a file the view would show: a link out of the roots, or to a credential file,
// leaves the entry its name, path and size and no text; a skill, agent or command that leads to a credential file
// is not listed at all.
TEST(Discover, ReadsTextOnlyWhereTheFileViewWouldShowIt) {
  TempDir base;
  const fs::path home = base / "home";
  const fs::path dot = home / ".claude";
  const fs::path work = base / "work";
  const fs::path outside = base / "outside";
  for (const auto& d : {dot / "agents", dot / "commands", dot / "skills" / "s", work / ".claude" / "agents", outside,
                        home / ".ssh" / "k"})
    fs::create_directories(d);
  const std::string leak = "---\nname: LEAKED-NAME\ndescription: LEAKED-DESCRIPTION\n---\nLEAKED-LINE\n";
  write_file(dot / ".credentials.json", R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-LEAKED"}})");
  write_file(outside / "notes.md", leak);
  write_file(work / ".env", "TOKEN=LEAKED");
  write_file(home / ".ssh" / "k" / "SKILL.md", leak);
  write_file(work / "notes.md", "# 안쪽 메모\n");
  write_file(work / ".claude" / "agents" / "plain.md", "---\ndescription: 평범한 에이전트\n---\n");

  struct Link {
    fs::path at;
    fs::path to;
    bool listed;     // false: a credential file, left out
    fs::path entry;  // the path the entry would have
  };
  const Link links[] = {
      {work / "CLAUDE.md", dot / ".credentials.json", true, work / "CLAUDE.md"},
      {work / "AGENTS.md", outside / "notes.md", true, work / "AGENTS.md"},
      {dot / "CLAUDE.md", outside / "notes.md", true, dot / "CLAUDE.md"},
      {dot / "agents" / "a.md", outside / "notes.md", true, dot / "agents" / "a.md"},
      {dot / "skills" / "s" / "SKILL.md", outside / "notes.md", true, dot / "skills" / "s" / "SKILL.md"},
      {dot / "agents" / "key.md", dot / ".credentials.json", false, dot / "agents" / "key.md"},
      {dot / "commands" / "env.md", work / ".env", false, dot / "commands" / "env.md"},
      {dot / "skills" / "k", home / ".ssh" / "k", false, dot / "skills" / "k" / "SKILL.md"},
      // Into another root: shown.
      {dot / "agents" / "inside.md", work / "notes.md", true, dot / "agents" / "inside.md"},
  };
  for (const auto& link : links) fs::create_symlink(link.to, link.at);

  const auto roots = roots_of(home, work);
  std::vector<Item> items = discover(home, "project", "작업 폴더", work, Scope::project, roots).items;
  for (auto& item : discover(home, "user", "내 계정 전체", dot, Scope::user, roots).items) items.push_back(item);
  std::map<std::string, Item> by_path;
  for (const auto& item : items) {
    EXPECT_EQ(item.title.find("LEAKED"), std::string::npos) << item.title;
    if (item.subtitle) {
      EXPECT_EQ(item.subtitle->find("LEAKED"), std::string::npos) << *item.subtitle;
    }
    if (item.path) by_path.emplace(*item.path, item);
  }
  for (const auto& link : links) {
    const std::string path = link.entry.string();
    ASSERT_EQ(by_path.contains(path), link.listed) << path;
    if (!link.listed) continue;
    const Item& item = by_path.at(path);
    EXPECT_FALSE(item.missing) << path;
    EXPECT_EQ(item.bytes, fs::file_size(link.entry)) << path;
    if (link.to == work / "notes.md") {
      EXPECT_EQ(item.subtitle, "안쪽 메모");
    } else {
      EXPECT_FALSE(item.subtitle) << path << ": " << *item.subtitle;
    }
  }
  EXPECT_EQ(by_path.at((dot / "skills" / "s" / "SKILL.md").string()).title, "s");
  EXPECT_EQ(by_path.at((work / ".claude" / "agents" / "plain.md").string()).subtitle, "평범한 에이전트");
}

TEST(Discover, LooksAtNoMoreThan200EntriesOfAFolder) {
  TempDir home;
  const fs::path agents = home / ".claude" / "agents";
  fs::create_directories(agents);
  for (int i = 0; i < 230; ++i) write_file(agents / ("a" + std::to_string(i) + ".md"), "x");
  Group g = discover(home.path(), "user", "t", home / ".claude", Scope::user, roots_of(home.path()));
  std::size_t found = 0;
  for (const auto& item : g.items) found += item.kind == Kind::agent ? 1 : 0;
  EXPECT_EQ(found, kMaxListed);
}

}  // namespace
}  // namespace tavrel::adapters::context
