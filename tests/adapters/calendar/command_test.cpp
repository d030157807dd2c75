#include "adapters/calendar/command.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/process_watch.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::adapters::calendar {
namespace {

using namespace std::chrono_literals;
using tavrel::testing::read_file;
using tavrel::testing::run_coro;

TEST(CalendarEventId, LettersDigitsUnderscoreAndHyphenUpTo1024Bytes) {
  struct Case {
    std::string id;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"abc_DEF-123", true}, {std::string(1024, 'a'), true}, {"", false},       {std::string(1025, 'a'), false},
      {"abc.def", false},    {"abc def", false},            {"일정", false},   {"a/b", false},
      {"a%2Fb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_event_id(c.id), c.valid) << c.id.substr(0, 20);
}

TEST(CalendarCommand, ReadGivesTheOutputWhateverTheExitStatus) {
  auto out = run_coro(run_read_command(R"(printf '{"ok":true,"events":[]}\n\377'; echo oops >&2; exit 3)"));
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(*out, "{\"ok\":true,\"events\":[]}\n\xef\xbf\xbd");
}

TEST(CalendarCommand, WriteAppendsTheWordWriteAndFeedsItsInput) {
  tavrel::testing::TempDir dir;
  std::string script = (dir / "cal").string();
  std::ofstream(script) << "#!/bin/sh\necho \"$@\" > " << (dir / "args").string() << "\ncat > "
                        << (dir / "input").string() << "\necho '{\"ok\":true}'\necho ignored >&2\nexit 1\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto run = run_coro(run_write_command(script, R"({"event":null,"id":"x","op":"delete"})"));
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->status.code, 1);
  EXPECT_EQ(run->out, "{\"ok\":true}\n");
  EXPECT_EQ(read_file(dir / "args"), "write\n");
  EXPECT_EQ(read_file(dir / "input"), R"({"event":null,"id":"x","op":"delete"})");
}

// A command past its limit is ended with everything it started.
TEST(CalendarCommand, PastTheLimitTheWholeGroupIsKilled) {
  tavrel::testing::TempDir dir;
  auto command = [&](const std::string& name) {
    return "sleep 30 & echo $$ $! > " + (dir / name).string() + "; wait; :";
  };
  auto read = run_coro(run_read_command(command("read"), 300ms));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text, kReadTimeout);
  auto write = run_coro(run_write_command(command("write"), "{}", 300ms));
  ASSERT_TRUE(write);
  EXPECT_TRUE(write->timed_out);
  for (std::string name : {"read", "write"}) {
    std::ifstream in(dir / name);
    pid_t shell = 0, child = 0;
    in >> shell >> child;
    ASSERT_GT(child, 0) << name;
    EXPECT_TRUE(tavrel::testing::eventually([&] {
      return !tavrel::testing::process_alive(shell) && !tavrel::testing::process_alive(child);
    })) << name;
  }
}

}  // namespace
}  // namespace tavrel::adapters::calendar
