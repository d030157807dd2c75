#include "adapters/host/adb_note.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tavrel::adapters::host {
namespace {

using testing::TempDir;

TEST(AdbNote, WritesTheNoteByteForByteAndReadsItBack) {
  TempDir dir;
  const auto path = dir / "adb.json";
  EXPECT_TRUE(std::holds_alternative<NoNote>(read_note(path)));
  ASSERT_TRUE(write_note(path, AdbDoor{"192.168.0.7", 37099, 1700000000123}));
  EXPECT_EQ(testing::read_file(path), "{\n  \"ip\": \"192.168.0.7\",\n  \"port\": 37099,\n  \"at\": 1700000000123\n}");
  EXPECT_EQ(std::get<AdbDoor>(read_note(path)), (AdbDoor{"192.168.0.7", 37099, 1700000000123}));
  EXPECT_FALSE(std::filesystem::exists(dir / "adb.json.tmp"));
}

TEST(AdbNote, EditedFiles) {
  TempDir dir;
  const auto path = dir / "adb.json";
  testing::write_file(path, R"({"ip":"10.0.0.2","port":5555,"extra":true})");
  EXPECT_EQ(std::get<AdbDoor>(read_note(path)), (AdbDoor{"10.0.0.2", 5555, 0}));
  testing::write_file(path, "port 5555");
  ASSERT_TRUE(std::holds_alternative<BadNote>(read_note(path)));
  EXPECT_FALSE(std::get<BadNote>(read_note(path)).text.empty());
  EXPECT_FALSE(write_note(dir / "missing" / "adb.json", AdbDoor{"a", 1, 0}));
}

}  // namespace
}  // namespace tavrel::adapters::host
