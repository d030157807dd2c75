#include "adapters/context/file_view.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>

#include "adapters/context/path_guard.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::adapters::context {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A home folder with its `.claude` folder, and a work folder beside it.
class FileView : public ::testing::Test {
 protected:
  FileView() : base_(fs::canonical(dir_.path())) {
    fs::create_directories(home() / ".claude");
    fs::create_directories(work());
    settings_.home = home();
    settings_.work_dir = work();
  }
  fs::path home() const { return base_ / "home"; }
  fs::path work() const { return base_ / "work"; }
  fs::path dot() const { return home() / ".claude"; }
  Result<OpenedFile> open(const fs::path& p) const { return open_file(settings_, p.string()); }

  TempDir dir_;
  fs::path base_;
  ContextSettings settings_;
};

TEST_F(FileView, CutsTheTextAtTheLimitAndSeesNoZeroBeyondIt) {
  // The limit falls inside a three-byte character; a zero byte lies just past it.
  std::string bytes(kViewLimit - 1, 'a');
  bytes += "가";
  bytes += std::string(1, '\0');
  write_file(work() / "long.txt", bytes);
  auto file = open(work() / "long.txt");
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_TRUE(file->truncated);
  EXPECT_EQ(file->size, bytes.size());
  EXPECT_TRUE(file->text.ends_with("a\xEF\xBF\xBD"));
  EXPECT_EQ(file->path, work() / "long.txt");

  // Two of the character's three bytes inside the limit: still one U+FFFD.
  std::string two_in(kViewLimit - 2, 'a');
  two_in += "가b";
  write_file(work() / "two.txt", two_in);
  auto two = open(work() / "two.txt");
  ASSERT_TRUE(two) << two.error().text;
  EXPECT_EQ(two->text, std::string(kViewLimit - 2, 'a') + "\xEF\xBF\xBD");
}

TEST_F(FileView, OpensThroughLinksThatStayInsideAndRefusesTheRest) {
  write_file(dot() / "CLAUDE.md", "# rules");
  write_file(base_ / "secret.md", "outside");
  fs::create_symlink(dot() / "CLAUDE.md", work() / "rules.md");
  fs::create_symlink(base_ / "secret.md", dot() / "escape.md");
  fs::create_symlink(dot() / ".credentials.json", work() / "token.md");
  write_file(dot() / ".credentials.json", R"({"token":"x"})");

  auto inside = open(work() / "rules.md");
  ASSERT_TRUE(inside) << inside.error().text;
  EXPECT_EQ(inside->path, dot() / "CLAUDE.md");
  EXPECT_EQ(inside->text, "# rules");

  for (const fs::path& p : {dot() / "escape.md", work() / "token.md", dot() / ".credentials.json"}) {
    auto refused = open(p);
    ASSERT_FALSE(refused) << p;
    EXPECT_EQ(refused.error().text, kNotHere) << p;
    EXPECT_EQ(refused.error().kind, ErrorKind::forbidden);
  }
}

TEST_F(FileView, RefusesTheCredentialFamiliesAndOpensWhatTheViewIsFor) {
  struct Case {
    fs::path path;
    bool opens;
  };
  const std::vector<Case> cases = {
      {dot() / ".credentials.json.bak", false},
      {work() / "credentials.json", false},
      {work() / ".envrc", false},
      {work() / "_netrc", false},
      {work() / ".git-credentials", false},
      {work() / ".npmrc", false},
      {work() / "keys" / "id_ed25519_sk", false},
      {work() / "keys" / "id_ecdsa_sk", false},
      {work() / "server.key.txt", false},
      {work() / ".git" / "config", false},
      // What the view is for: the engine's instructions and memory, its settings, notes in the work folder.
      {dot() / "CLAUDE.md", true},
      {dot() / "settings.json", true},
      {dot() / "agents" / "reviewer.md", true},
      {dot() / "projects" / "-work" / "memory" / "MEMORY.md", true},
      {work() / "CLAUDE.md", true},
      {work() / "notes" / "keys-and-locks.md", true},
      {work() / ".gitignore", true},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.path.parent_path());
    write_file(c.path, c.path.filename().string() == "config"
                           ? "[remote \"origin\"]\n\turl = https://me:hunter2@git.example/r.git\n"
                           : "secret-or-not");
  }
  for (const auto& c : cases) {
    auto file = open(c.path);
    if (c.opens) {
      ASSERT_TRUE(file) << c.path << ": " << file.error().text;
      EXPECT_EQ(file->text, "secret-or-not") << c.path;
      continue;
    }
    ASSERT_FALSE(file) << c.path;
    EXPECT_EQ(file.error().text, kNotHere) << c.path;
    // Nor is it listed beside a file that opens.
    const auto beside = siblings(c.path.parent_path() / "x.md", allowed_roots(settings_));
    for (const auto& s : beside) EXPECT_NE(s.path, c.path.string()) << c.path;
  }
}

TEST_F(FileView, RootsAreJudgedResolvedWhenTheClaudeFolderIsALink) {
  // A `.claude` folder kept elsewhere (a dotfiles checkout) and linked into the home folder.
  fs::remove(dot());
  fs::create_directories(base_ / "dotfiles" / "claude");
  fs::create_directory_symlink(base_ / "dotfiles" / "claude", dot());
  write_file(dot() / "CLAUDE.md", "rules");
  auto file = open(dot() / "CLAUDE.md");
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_EQ(file->path, base_ / "dotfiles" / "claude" / "CLAUDE.md");
  EXPECT_EQ(open(dot() / "missing.md").error().text, "No such file or directory");
}

TEST_F(FileView, WithoutAWorkFolderOnlyTheClaudeFilesOpen) {
  settings_.work_dir.reset();
  write_file(work() / "a.md", "a");
  write_file(home() / ".claude.json", "{}");
  EXPECT_EQ(open(work() / "a.md").error().text, kNotHere);
  EXPECT_TRUE(open(home() / ".claude.json"));
}

TEST(Siblings, ListsTextFilesBesideTheFileOnly) {
  TempDir dir;
  const fs::path d = fs::canonical(dir.path());
  for (const char* name : {"self.md", "b.json", "a.txt", "script.sh", "C.MD", "image.png", ".env.json",
                           ".credentials.json", "noext"}) {
    write_file(d / name, name);
  }
  fs::create_directory(d / "folder.md");
  ASSERT_EQ(::mkfifo((d / "pipe.md").c_str(), 0600), 0);
  fs::create_symlink(d / "a.txt", d / "link.yaml");
  fs::create_symlink(d / "gone.md", d / "dangling.md");
  // Links that lead out of the roots, or to a credential file inside them, are not listed.
  TempDir other;
  write_file(other.path() / "secret.txt", "outside");
  fs::create_symlink("/etc/passwd", d / "passwd.txt");
  fs::create_symlink("/proc/self/environ", d / "environ.txt");
  fs::create_symlink(other.path() / "secret.txt", d / "out.md");
  fs::create_symlink(d / ".credentials.json", d / "creds.json");

  const std::vector<fs::path> roots = {d / "self.md", d / "a.txt", d / "b.json", d / "script.sh", d / ".env.json",
                                       d / ".credentials.json"};
  const std::vector<Sibling> want = {
      {(d / "a.txt").string(), 5},
      {(d / "b.json").string(), 6},
      {(d / "link.yaml").string(), 5},
      {(d / "script.sh").string(), 9},
  };
  EXPECT_EQ(siblings(d / "self.md", roots), want);
  EXPECT_TRUE(siblings("self.md", roots).empty());
  // The whole folder as a root: its own files and links into it, still nothing that leads out.
  EXPECT_EQ(siblings(d / "self.md", {d}), want);
}

TEST(IsTextName, TakesTheListedExtensionsInLowerCaseOnly) {
  for (const char* name : {"a.md", "a.sh", "a.py", "a.js", "a.ts", "a.rs", "a.kt", "a.txt", "a.yml", "a.json",
                           "a.toml", "a.yaml", "/x/.hidden.md"}) {
    EXPECT_TRUE(is_text_name(name)) << name;
  }
  for (const char* name : {"a.MD", "a.png", "a.markdown", "md", ".md", "a.", "a.md.bak", "Makefile"}) {
    EXPECT_FALSE(is_text_name(name)) << name;
  }
}

}  // namespace
}  // namespace tavrel::adapters::context
