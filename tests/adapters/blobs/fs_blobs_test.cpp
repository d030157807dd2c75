#include "adapters/blobs/fs_blobs.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>

#include "adapters/sqlite/store_test_support.hpp"

namespace tavrel::test {
namespace {

using adapters::FsBlobs;
namespace fs_blobs = adapters::fs_blobs;
using tavrel::testing::read_file;

class FsBlobsTest : public ::testing::Test {
 protected:
  FsBlobsTest() : blobs(value_of(FsBlobs::open(dir.path() / "data" / "blobs"))) {}

  // Every file under the temporary folder, blobs or not, but for the notes of bodies waiting for their record.
  std::size_t files_under_root() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
      n += e.is_regular_file() && e.path().parent_path().filename() != fs_blobs::unsettled_folder;
    }
    return n;
  }

  TempDir dir;
  std::shared_ptr<FsBlobs> blobs;
};

TEST_F(FsBlobsTest, StoresBodiesAsFilesDirectlyInTheFolder) {
  std::string body("\x00\x01binary\xff", 9);
  expect_ok(run_coro(blobs->put("0190-photo.png", body)));
  auto file = dir.path() / "data" / "blobs" / "0190-photo.png";
  EXPECT_EQ(read_file(file), body);
  EXPECT_EQ(value_of(run_coro(blobs->read("0190-photo.png"))), body);
  EXPECT_EQ(run_coro(blobs->exists("0190-photo.png")), file);

  expect_ok(run_coro(blobs->put("0190-photo.png", "second")));
  EXPECT_EQ(value_of(run_coro(blobs->read("0190-photo.png"))), "second");

  run_coro(blobs->remove("0190-photo.png"));
  EXPECT_EQ(run_coro(blobs->exists("0190-photo.png")), std::nullopt);
  EXPECT_EQ(value_of(run_coro(blobs->read("0190-photo.png"))), std::nullopt);
  run_coro(blobs->remove("0190-photo.png"));  // removing again is no error
}

TEST_F(FsBlobsTest, NamesThatCouldLeaveTheFolderAreRefused) {
  // A file beside the folder that a bad name would reach.
  std::ofstream(dir.path() / "data" / "secret") << "do not touch";
  const std::string bad[] = {
      "", ".", "..", "../secret", "a/b", "/etc/passwd", "..\\secret", "a\\b", std::string("x\0y", 3), "sub/", "./x"};
  for (const auto& name : bad) {
    auto put = run_coro(blobs->put(name, "payload"));
    ASSERT_FALSE(put.has_value()) << name;
    EXPECT_EQ(put.error().text, "잘못된 저장 이름");
    EXPECT_EQ(value_of(run_coro(blobs->read(name))), std::nullopt) << name;
    EXPECT_EQ(run_coro(blobs->exists(name)), std::nullopt) << name;
    run_coro(blobs->remove(name));
  }
  EXPECT_EQ(read_file(dir.path() / "data" / "secret"), "do not touch");
  EXPECT_EQ(files_under_root(), 1u);
  // Dots inside a name are not a path step.
  expect_ok(run_coro(blobs->put("id-report..v2.pdf", "ok")));
  EXPECT_EQ(value_of(run_coro(blobs->read("id-report..v2.pdf"))), "ok");
}

TEST_F(FsBlobsTest, ASymbolicLinkUnderAStoredNameIsNotFollowed) {
  auto outside = dir.path() / "outside.txt";
  std::ofstream(outside) << "outside";
  std::filesystem::create_symlink(outside, blobs->folder() / "planted");
  EXPECT_FALSE(run_coro(blobs->put("planted", "overwritten")).has_value());
  EXPECT_FALSE(run_coro(blobs->read("planted")).has_value());
  EXPECT_EQ(run_coro(blobs->exists("planted")), std::nullopt);
  EXPECT_EQ(read_file(outside), "outside");
}

TEST_F(FsBlobsTest, AnIncomingFileBecomesABodyByRenameAndGoesWhenDropped) {
  auto incoming = value_of(run_coro(blobs->incoming()));
  const auto path = incoming.path();
  EXPECT_EQ(path.parent_path(), blobs->folder() / ".incoming");
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ofstream(path, std::ios::binary) << "downloaded";
  // Stands for the inode: a rename keeps it, a copy would not.
  const auto inode = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto before = inode(path);
  expect_ok(run_coro(blobs->adopt("0190-big.bin", std::move(incoming))));
  EXPECT_EQ(value_of(run_coro(blobs->read("0190-big.bin"))), "downloaded");
  EXPECT_EQ(inode(blobs->folder() / "0190-big.bin"), before);
  EXPECT_FALSE(std::filesystem::exists(path));

  // Dropped unadopted, or refused: the file goes either way.
  auto dropped = value_of(run_coro(blobs->incoming()));
  const auto dropped_path = dropped.path();
  EXPECT_TRUE(std::filesystem::exists(dropped_path));
  { auto gone = std::move(dropped); }
  EXPECT_FALSE(std::filesystem::exists(dropped_path));
  auto refused = value_of(run_coro(blobs->incoming()));
  const auto refused_path = refused.path();
  auto bad = run_coro(blobs->adopt("../escape", std::move(refused)));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "잘못된 저장 이름");
  EXPECT_FALSE(std::filesystem::exists(refused_path));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "escape"));
  EXPECT_EQ(files_under_root(), 1u);
}

TEST_F(FsBlobsTest, OnlyItsOwnIncomingFilesAreAdopted) {
  auto elsewhere = dir.path() / "elsewhere.bin";
  std::ofstream(elsewhere) << "not ours";
  auto r = run_coro(blobs->adopt("0190-x.bin", app::IncomingFile(elsewhere)));
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(run_coro(blobs->exists("0190-x.bin")), std::nullopt);
}

TEST_F(FsBlobsTest, AFailedRenameIsAnErrorNamingNoFolderAndLeavesNoFile) {
  // A folder standing where the body should go: rename() cannot put a file over it.
  std::filesystem::create_directory(blobs->folder() / "0190-taken");
  std::ofstream(blobs->folder() / "0190-taken" / "inside") << "x";
  auto incoming = value_of(run_coro(blobs->incoming()));
  const auto path = incoming.path();
  auto r = run_coro(blobs->adopt("0190-taken", std::move(incoming)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text.find(dir.path().string()), std::string::npos) << r.error().text;
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Lowers the file size limit of this process for one scope: writes past it fail with EFBIG, as on a full disk.
struct FileSizeLimit {
  rlimit before{};
  void (*handler)(int) = nullptr;
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before);
    handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = before;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, handler);
  }
};

TEST_F(FsBlobsTest, AFailedWriteLeavesNothingBehindAndKeepsAnEarlierBody) {
  expect_ok(run_coro(blobs->put("0190-kept", "an earlier body")));
  std::filesystem::create_directory(blobs->folder() / "0190-folder");
  const std::string big(256 * 1024, 'x');
  {
    FileSizeLimit limit(64 * 1024);
    for (const char* name : {"0190-new", "0190-kept"}) {
      auto r = run_coro(blobs->put(name, big));
      ASSERT_FALSE(r.has_value()) << name;
      EXPECT_NE(r.error().text.find(name), std::string::npos) << r.error().text;
      EXPECT_EQ(r.error().text.find(dir.path().string()), std::string::npos) << r.error().text;
    }
  }
  // Written in full, but a folder stands where the body should go.
  EXPECT_FALSE(run_coro(blobs->put("0190-folder", big)).has_value());
  EXPECT_FALSE(std::filesystem::exists(blobs->folder() / "0190-new"));
  EXPECT_EQ(value_of(run_coro(blobs->read("0190-kept"))), "an earlier body");
  EXPECT_TRUE(std::filesystem::is_empty(blobs->folder() / ".incoming"));
}

// A stored body is noted until it is settled or removed; a failed write notes nothing; notes outlive the store.
TEST_F(FsBlobsTest, ABodyIsNotedUntilSettledOrRemoved) {
  const auto unsettled = [&](const std::shared_ptr<FsBlobs>& store) {
    auto names = value_of(run_coro(store->unsettled()));
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(unsettled(blobs), std::vector<std::string>{});
  expect_ok(run_coro(blobs->put("0190-a", "a")));
  auto incoming = value_of(run_coro(blobs->incoming()));
  expect_ok(run_coro(blobs->adopt("0190-b", std::move(incoming))));
  expect_ok(run_coro(blobs->put("0190-c", "c")));
  std::filesystem::create_directory(blobs->folder() / "0190-folder");
  EXPECT_FALSE(run_coro(blobs->put("0190-folder", "refused")).has_value());
  EXPECT_EQ(unsettled(blobs), (std::vector<std::string>{"0190-a", "0190-b", "0190-c"}));
  // The notes are no bodies.
  auto bodies = value_of(run_coro(blobs->names()));
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"0190-a", "0190-b", "0190-c"}));

  run_coro(blobs->settle("0190-a"));
  run_coro(blobs->remove("0190-b"));
  run_coro(blobs->settle("../escape"));
  auto reopened = value_of(FsBlobs::open(blobs->folder()));
  EXPECT_EQ(unsettled(reopened), std::vector<std::string>{"0190-c"});
  EXPECT_EQ(value_of(run_coro(reopened->read("0190-a"))), std::optional<std::string>("a"));
}

TEST(FsBlobsOpen, RemovesIncomingFilesLeftByAnEarlierRun) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "blobs" / ".incoming");
  std::ofstream(dir.path() / "blobs" / ".incoming" / "old.part") << "half a download";
  std::ofstream(dir.path() / "blobs" / "0190-kept") << "a body";
  auto blobs = value_of(FsBlobs::open(dir.path() / "blobs"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "blobs" / ".incoming"));
  EXPECT_EQ(value_of(run_coro(blobs->read("0190-kept"))), "a body");
}

TEST(FsBlobsOpen, KeepsAnAbsoluteFolderSoPathsWorkFromAnyWorkingFolder) {
  TempDir dir;
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto blobs = FsBlobs::open("nested/blobs");
  std::filesystem::current_path(previous);
  ASSERT_TRUE(blobs.has_value()) << blobs.error().text;
  EXPECT_TRUE((*blobs)->folder().is_absolute());
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "nested" / "blobs"));
  expect_ok(run_coro((*blobs)->put("n", "x")));
  auto path = run_coro((*blobs)->exists("n"));
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(path->is_absolute());
}

TEST(FsBlobsOpen, FailsWhenTheFolderCannotBeMade) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_FALSE(FsBlobs::open(dir.path() / "file" / "blobs").has_value());
}

}  // namespace
}  // namespace tavrel::test
