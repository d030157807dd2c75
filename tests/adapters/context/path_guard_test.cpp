#include "adapters/context/path_guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace tavrel::adapters::context {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(IsAllowed, ComparesWholeComponentsWithEachRoot) {
  const std::vector<fs::path> roots = {"/h/.claude", "/h/.claude.json", "/srv/work/"};
  struct Case {
    std::string path;
    bool want;
  };
  const std::vector<Case> cases = {
      {"/h/.claude", true},
      {"/h/.claude/agents/a.md", true},
      {"/h/.claude.json", true},
      {"/h/.claude.json.bak", false},
      {"/h/.claudex/a.md", false},
      {"/h/other.md", false},
      {"/srv/work", true},
      {"/srv/work/src/main.rs", true},
      {"/srv/workshop/a.md", false},
      {"/srv", false},
      {"/", false},
      {"srv/work/a.md", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed(c.path, roots), c.want) << c.path;
  EXPECT_FALSE(is_allowed("/h/.claude/a.md", {}));
}

TEST(IsCredential, RefusesTheCredentialTableAndNothingElse) {
  struct Case {
    std::string path;
    bool want;
  };
  const std::vector<Case> cases = {
      {"/h/.claude/.credentials.json", true},
      {"/w/.env", true},
      {"/w/.env.local", true},
      {"/w/.env.production.json", true},
      {"/w/certs/server.pem", true},
      {"/w/server.key", true},
      {"/w/store.p12", true},
      {"/w/store.PFX", true},
      {"/w/keys/id_rsa", true},
      {"/w/id_dsa", true},
      {"/w/id_ecdsa", true},
      {"/w/ID_ED25519", true},
      {"/w/.netrc", true},
      {"/w/.pgpass", true},
      {"/w/.ssh/config", true},
      {"/w/.gnupg/notes.md", true},
      {"/w/deep/.aws/config.toml", true},
      {"/w/.ssh", true},
      // The families, not single names: copies, other spellings, a key with a suffix after it, the SSH key forms.
      {"/h/.claude/.credentials.json.bak", true},
      {"/w/credentials.json", true},
      {"/w/.credentials.json.md", true},
      {"/w/.git-credentials", true},
      {"/w/deep/.aws-creds/credentials", true},
      {"/w/.envrc", true},
      {"/w/deploy/prod.env", true},
      {"/w/_netrc", true},
      {"/w/.npmrc", true},
      {"/w/.pypirc", true},
      {"/w/id_ed25519_sk", true},
      {"/w/id_ecdsa_sk", true},
      {"/w/id_rsa.old", true},
      {"/w/github_ed25519", true},
      {"/w/deploy-rsa", true},
      {"/w/server.key.txt", true},
      {"/w/cert.PEM.bak", true},
      {"/w/store.jks", true},
      {"/w/.git/config", true},
      {"/w/vendor/lib/.git/config", true},
      {"/w/.docker/config.json", true},
      {"/w/.kube/config", true},
      // Near misses are ordinary files.
      {"/w/env.md", false},
      {"/w/environment.md", false},
      {"/w/id_rsa.pub", false},
      {"/w/keyboard.md", false},
      {"/w/pem.md", false},
      {"/w/ssh/notes.md", false},
      {"/w/.ssh-notes/a.md", false},
      {"/w/id_ed25519_sk.pub", false},
      {"/w/rsa.md", false},
      {"/w/keys.md", false},
      {"/w/.gitignore", false},
      {"/w/.github/workflows/ci.yml", false},
      {"/w/notes/git.md", false},
      {"/h/.claude/CLAUDE.md", false},
      {"/h/.claude/agents/reviewer.md", false},
      {"/h/.claude/projects/-w/memory/MEMORY.md", false},
      {"/h/.claude/settings.json", false},
      {"/h/.claude.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_credential(c.path), c.want) << c.path;
}

TEST(ResolveRequest, JudgesTheResolvedFormAndRefusesWhatCannotBeJudged) {
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  fs::create_directories(base / "root" / "sub");
  fs::create_directories(base / "outside");
  write_file(base / "root" / "sub" / "a.md", "a");
  fs::create_directory_symlink(base / "outside", base / "root" / "away");

  EXPECT_EQ(resolve_request((base / "root" / "sub" / ".." / "sub" / "a.md").string()), base / "root" / "sub" / "a.md");
  // A missing file behind a link is judged where the link leads.
  EXPECT_EQ(resolve_request((base / "root" / "away" / "nothing.md").string()), base / "outside" / "nothing.md");
  EXPECT_EQ(resolve_request((base / "root" / "new.md").string()), base / "root" / "new.md");

  EXPECT_EQ(resolve_request((base / "root" / "gone" / ".." / ".." / "outside" / "x").string()), std::nullopt);
  EXPECT_EQ(resolve_request(std::string(base / "root" / "sub" / "a.md") + std::string("\0.txt", 5)), std::nullopt);
}

TEST(DescriptorPath, NamesWhereTheOpenedFileReallyIs) {
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  fs::create_directories(base / "real");
  write_file(base / "real" / "a.md", "a");
  fs::create_directory_symlink(base / "real", base / "link");
  int fd = ::open((base / "link" / "a.md").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(descriptor_path(fd), base / "real" / "a.md");
  ::close(fd);
}

}  // namespace
}  // namespace tavrel::adapters::context
