#include "adapters/sqlite/checkpointer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "adapters/sqlite/store_test_support.hpp"

namespace tavrel::test {
namespace {

using adapters::sqlite::Checkpointer;
using adapters::sqlite::Db;

std::uintmax_t size_of(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

// Commits of 64 KiB rows until the log has passed the wake length a few times over.
void fill(Db& db, int rows) {
  const std::string blob(64 * 1024, 'x');
  for (int i = 0; i < rows; ++i) ASSERT_TRUE(db.execute("INSERT INTO t (v) VALUES (?1)", blob));
}

TEST(SqliteCheckpointer, CommitsLeaveTheCheckpointsToItsThreadAndGetThemBackWhenItStops) {
  TempDir dir;
  const auto file = dir.path() / "c.db";
  auto db = Db::open(file);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("PRAGMA journal_mode=WAL; CREATE TABLE t (v BLOB)"));
  {
    auto checkpointer = Checkpointer::start(file, *db);
    ASSERT_NE(checkpointer, nullptr);
    fill(*db, 80);  // about 5 MiB
    // The checkpointer's thread copies the log into the file; wait for it, bounded (generously: the machine may be
    // loaded).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((checkpointer->runs() == 0 || size_of(file) < 4u << 20) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(checkpointer->runs(), 1);
    EXPECT_GE(size_of(file), 4u << 20);
  }
  // Stopped: the connection checkpoints by itself again after its commits.
  const auto before = size_of(file);
  fill(*db, 80);
  EXPECT_GE(size_of(file), before + (2u << 20));
}

TEST(SqliteCheckpointer, AFileThatCannotBeOpenedAgainLeavesTheCheckpointsWhereTheyWere) {
  TempDir dir;
  auto db = Db::open(dir.path() / "c.db");
  ASSERT_TRUE(db);
  EXPECT_EQ(Checkpointer::start(dir.path() / "missing" / "c.db", *db), nullptr);
}

}  // namespace
}  // namespace tavrel::test
