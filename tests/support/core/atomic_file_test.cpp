#include "support/core/atomic_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::read_file;

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(file_) << "{\"old\":true}"; }
  tavrel::testing::TempDir temp_;
  const fs::path dir_ = temp_.path();
  const fs::path file_ = dir_ / "state.json";
};

TEST(JsonTmpPath, ReplacesOrAddsTheExtension) {
  EXPECT_EQ(json_tmp_path("/d/fleet-state.json"), fs::path("/d/fleet-state.json.tmp"));
  EXPECT_EQ(json_tmp_path("/d/deck.txt"), fs::path("/d/deck.json.tmp"));
  EXPECT_EQ(json_tmp_path("/d/token"), fs::path("/d/token.json.tmp"));
  EXPECT_EQ(json_tmp_path("a.b.json"), fs::path("a.b.json.tmp"));
}

TEST_F(AtomicFile, ReplacesTheContentAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(write_json_state(file_, "{\"new\":1}"));
  EXPECT_EQ(read_file(file_), "{\"new\":1}");
  EXPECT_FALSE(fs::exists(dir_ / "state.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A stale temporary file from an earlier crash, with a looser mode, is overwritten and tightened.
  std::ofstream(dir_ / "state.json.tmp") << "stale stale stale stale";
  fs::permissions(dir_ / "state.json.tmp", fs::perms::all);
  ASSERT_TRUE(write_json_state(file_, "{}"));
  EXPECT_EQ(read_file(file_), "{}");
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Writers racing on one file each use a temporary file of their own: the file ends whole (one writer's
// content, not a mix), with the mode asked for, and no temporary file stays behind.
TEST_F(AtomicFile, RacingWritersThroughUniqueSiblingsLeaveOneWholeContent) {
  std::vector<std::string> contents;
  for (char c = 'a'; c < 'a' + 8; ++c) contents.push_back(std::string(200'000, c));
  std::vector<std::thread> writers;
  for (const auto& content : contents) {
    writers.emplace_back([&, content] {
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(write_file_unique_tmp(file_, content, 0640));
    });
  }
  for (auto& w : writers) w.join();
  std::string now = read_file(file_);
  EXPECT_NE(std::find(contents.begin(), contents.end(), now), contents.end()) << now.substr(0, 20);
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_EQ(e.path(), file_);
}

TEST_F(AtomicFile, CreatesAMissingFileButNotAMissingFolder) {
  ASSERT_TRUE(write_json_state(dir_ / "fresh.json", "[]"));
  EXPECT_EQ(read_file(dir_ / "fresh.json"), "[]");
  EXPECT_FALSE(write_json_state(dir_ / "no-such-folder" / "x.json", "[]"));
}

// The disk fills up halfway through the write: the old file must survive whole and the partial temporary
// file must be gone. The file-size limit makes write() fail with EFBIG after a few bytes; it is set in a
// child process so that nothing else in the test run is affected.
TEST_F(AtomicFile, FailureMidWriteKeepsTheOldContent) {
  const std::string big(64 * 1024, 'x');
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = write_json_state(file_, big);
    ::_exit(r ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << "the write must report the failure";
  EXPECT_EQ(read_file(file_), "{\"old\":true}");
  EXPECT_FALSE(fs::exists(dir_ / "state.json.tmp"));
}

TEST_F(AtomicFile, FailedRenameKeepsTheOldContent) {
  fs::create_directory(dir_ / "busy.json");
  std::ofstream(dir_ / "busy.json" / "inside") << "x";  // a non-empty folder cannot be replaced by a file
  auto r = write_json_state(dir_ / "busy.json", "{}");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().detail.find("rename"), std::string::npos) << r.error().detail;
  EXPECT_FALSE(fs::exists(dir_ / "busy.json.tmp"));
}

TEST_F(AtomicFile, RefusesALinkPlantedAtTheTemporaryPath) {
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, dir_ / "state.json.tmp");
  EXPECT_FALSE(write_json_state(file_, "{}"));
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_EQ(read_file(file_), "{\"old\":true}");
}

}  // namespace
}  // namespace tavrel
