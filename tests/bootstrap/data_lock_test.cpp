#include "bootstrap/data_lock.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "support/temp_dir.hpp"

namespace tavrel::bootstrap {
namespace {

TEST(DataFolderLock, OneHolderAtATimeAndTheRefusalNamesFolderAndHolder) {
  tavrel::testing::TempDir dir;
  const auto folder = dir.path() / "data";  // made by the lock
  {
    auto first = DataFolderLock::acquire(folder);
    ASSERT_TRUE(first) << first.error().text;
    // A second open of the lock file conflicts even in the same process, as a second hub's would.
    auto second = DataFolderLock::acquire(folder);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, ErrorKind::conflict);
    EXPECT_EQ(second.error().text, folder_in_use_text(folder, std::to_string(::getpid())));
    EXPECT_NE(second.error().text.find(folder.string()), std::string::npos);
  }
  // Released with its holder: the next start takes it.
  auto again = DataFolderLock::acquire(folder);
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace tavrel::bootstrap
