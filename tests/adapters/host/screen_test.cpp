#include "adapters/host/screen.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/process_watch.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::adapters::host {
namespace {

using testing::run_coro;
using testing::TempDir;

TEST(ScreenInput, WidthBoundsAndClickPoints) {
  EXPECT_EQ(capture_width(std::nullopt), 1280u);
  EXPECT_EQ(capture_width(100), 320u);
  EXPECT_EQ(capture_width(10000), 3840u);
  EXPECT_EQ(capture_width(1000), 1000u);

  struct Case {
    double x, y;
    std::int64_t px, py;
  };
  const std::vector<Case> cases = {{0.5, 0.25, 756, 246}, {-0.3, 0, 0, 0}, {1.7, 1, 1512, 982}};
  for (const auto& c : cases) EXPECT_EQ(click_point(1512, 982, c.x, c.y), std::pair(c.px, c.py)) << c.x;

  EXPECT_EQ(parse_bounds("0, 0, 1512, 982\n"), std::pair(1512.0, 982.0));
  EXPECT_EQ(parse_bounds("0, x, 0, 1512, 982"), std::pair(1512.0, 982.0));  // pieces that do not parse are skipped
  EXPECT_EQ(parse_bounds("0, 1512, 982"), std::nullopt);
  EXPECT_EQ(parse_bounds("0, 0, 0, 982"), std::nullopt);
  EXPECT_EQ(parse_bounds(""), std::nullopt);

  EXPECT_EQ(click_command("double", 1, 2), "cliclick dc:1,2");
  EXPECT_EQ(click_command("right", 1, 2), "cliclick rc:1,2");
  EXPECT_EQ(click_command("Double", 1, 2), "cliclick c:1,2");
  EXPECT_EQ(click_command(std::nullopt, 756, 246), "cliclick c:756,246");
}

TEST(ScreenInput, TypedTextIsOnlyEverTypingCommands) {
  EXPECT_EQ(type_commands("hello\r\nc:10,10\nkp:return"), "t:hello\nt:c:10,10\nt:kp:return\n");
  EXPECT_EQ(type_commands("one line"), "t:one line\n");
  for (std::string key : {"", "cmd+shift+4", "a-b", "F12"}) EXPECT_TRUE(key_allowed(key)) << key;
  for (std::string key : {"a b", "a;rm", "é", "$(x)", "a\nb"}) EXPECT_FALSE(key_allowed(key)) << key;
}

// Fake capture tools in a temporary folder, and a temporary folder for the captures.
class Capture : public ::testing::Test {
 protected:
  void tool(const std::string& name, const std::string& body, std::string host::HostTools::*slot) {
    const auto path = tools_dir_ / name;
    testing::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    tools_.*slot = path.string();
  }
  std::size_t leftovers() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(temp_.path()), {}));
  }
  TempDir tools_dir_, temp_;
  host::HostTools tools_;
};

TEST_F(Capture, FilesArePrivateAndGoWithTheRequest) {
  {
    auto a = ScreenTempFiles::create(7, temp_.path());
    auto b = ScreenTempFiles::create(7, temp_.path());
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->folder(), b->folder());
    EXPECT_EQ(a->full().filename().string(), "tavrel-screen-" + std::to_string(::getpid()) + "-7.jpg");
    EXPECT_EQ(a->scaled().filename().string(), "tavrel-screen-" + std::to_string(::getpid()) + "-7.s.jpg");
    struct stat st {};
    ASSERT_EQ(::stat(a->folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(a->full().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(Capture, CapturesScalesAndReadsTheScaledFile) {
  const auto log = tools_dir_ / "log";
  tool("screencapture", "echo \"$@\" >> '" + log.string() + "'\necho FULL > \"$4\"\n", &host::HostTools::screencapture);
  tool("sips", "echo \"$@\" >> '" + log.string() + "'\necho SCALED > \"$8\"\n", &host::HostTools::sips);
  auto files = ScreenTempFiles::create(1, temp_.path());
  ASSERT_TRUE(files);
  auto bytes = run_coro(capture_jpeg(tools_, *files, 320, 10'000));
  EXPECT_EQ(bytes, std::optional<std::string>("SCALED\n"));
  EXPECT_EQ(testing::read_file(log), "-x -t jpg " + files->full().string() + "\n-Z 320 -s format jpeg " +
                                         files->full().string() + " --out " + files->scaled().string() + "\n");
}

TEST_F(Capture, AFailedCaptureRunsNoScalingAndGivesNothing) {
  const auto log = tools_dir_ / "log";
  tool("screencapture", "exit 1\n", &host::HostTools::screencapture);
  tool("sips", "echo ran >> '" + log.string() + "'\n", &host::HostTools::sips);
  auto files = ScreenTempFiles::create(2, temp_.path());
  ASSERT_TRUE(files);
  EXPECT_EQ(run_coro(capture_jpeg(tools_, *files, 1280, 10'000)), std::optional<std::string>(""));
  EXPECT_FALSE(std::filesystem::exists(log));
  tools_.screencapture = (tools_dir_ / "absent").string();
  EXPECT_EQ(run_coro(capture_jpeg(tools_, *files, 1280, 10'000)), std::optional<std::string>(""));
}

TEST_F(Capture, ATimedOutCaptureLeavesNoFileAndNoProcess) {
  const auto pid_file = tools_dir_ / "pid";
  tool("screencapture", "echo partial > \"$4\"\necho $$ > '" + pid_file.string() + "'\nexec sleep 30\n",
       &host::HostTools::screencapture);
  {
    auto files = ScreenTempFiles::create(3, temp_.path());
    ASSERT_TRUE(files);
    EXPECT_EQ(run_coro(capture_jpeg(tools_, *files, 1280, 300)), std::nullopt);
  }
  EXPECT_EQ(leftovers(), 0u);
  const int pid = std::stoi(testing::read_file(pid_file));
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(pid); }));
}

TEST(ScreenShell, GivesNothingPastTheLimit) {
  host::HostTools tools;
  auto fast = run_coro(run_shell(tools, "printf out; exit 3", 5'000));
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->out, "out");
  EXPECT_EQ(fast->status.code, std::optional<int>(3));
  EXPECT_EQ(run_coro(run_shell(tools, "sleep 30", 200)), std::nullopt);
}

}  // namespace
}  // namespace tavrel::adapters::host
