#include "adapters/cards/collect_lock.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

#include "support/core/file_read.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::adapters::cards {
namespace {

TEST(CollectLockFile, ExclusiveWithoutWaitingAndNeverThroughALink) {
  testing::TempDir dir;
  const auto path = dir.path() / "collect.lock";
  testing::LogCapture logs;
  FileCollectLocks locks(path);
  {
    auto first = locks.take();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_FALSE(locks.take());  // another open handle is another holder
    EXPECT_EQ(logs.count("다른 수집이 잠금을 쥐고 있다"), 1u);
  }
  EXPECT_TRUE(locks.take());  // released with the handle

  const auto target = dir.path() / "target";
  std::ofstream(target) << "keep";
  const auto link = dir.path() / "planted.lock";
  std::filesystem::create_symlink(target, link);
  EXPECT_FALSE(FileCollectLocks(link).take());
  EXPECT_EQ(logs.count("카드 수집 잠금 파일을 열지 못했다"), 1u);
  EXPECT_EQ(*read_whole_file(target), "keep");
}

}  // namespace
}  // namespace tavrel::adapters::cards
