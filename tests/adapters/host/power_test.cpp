#include "adapters/host/power.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

#include "support/env_table.hpp"
#include "support/process_watch.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::adapters::host {
namespace {

using testing::env_table;
using testing::run_coro;
using testing::TempDir;

TEST(PowerOutput, TheLastLineThatReadsAsJsonDecides) {
  struct Case {
    const char* name;
    std::string out;
    std::optional<std::string> state;  // the state object written back, none for no state
  };
  const std::vector<Case> cases = {
      {"progress then state", "locking…\n{\"locked\": false, \"display\": \"off\"}\n",
       R"({"display":"off","locked":false})"},
      {"words after the state are passed over", "{\"locked\":true}\r\nall done\n", R"({"locked":true})"},
      {"a later object without locked wins", "{\"locked\":true}\n{\"x\":1}\n", std::nullopt},
      {"locked as a text", "{\"locked\":\"true\"}", std::nullopt},
      {"locked null", "{\"locked\":null}", std::nullopt},
      {"a number last", "{\"locked\":true}\n  42  \n", std::nullopt},
      {"no output", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto state = parse_state(c.out);
    EXPECT_EQ(state ? std::optional(json::write(*state)) : std::nullopt, c.state) << c.name;
  }
  EXPECT_EQ(last_json_line("[1]\nnot json\n\n"), json::Value::array({1}));
  EXPECT_EQ(last_json_line("a\nb"), std::nullopt);
}

TEST(PowerScript, FoundBySettingOrInTheDataFolder) {
  TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  const auto fallback = dir / "bin" / "mac-power.sh";
  testing::write_file(fallback, "#!/bin/sh\n");
  const auto own = dir / "own.sh";
  testing::write_file(own, "#!/bin/sh\n");
  EXPECT_EQ(power_script(env_table({}), dir.path()), fallback);
  EXPECT_EQ(power_script(env_table({{"TAVREL_POWER_CMD", " " + own.string() + " "}}), dir.path()), own);
  // A setting that names a folder or a missing file gives none, not the default.
  EXPECT_EQ(power_script(env_table({{"TAVREL_POWER_CMD", dir.path().string()}}), dir.path()), std::nullopt);
  EXPECT_EQ(power_script(env_table({{"TAVREL_POWER_CMD", (dir / "gone.sh").string()}}), dir.path()), std::nullopt);
  EXPECT_EQ(power_script(env_table({}), dir / "elsewhere"), std::nullopt);
}

class PowerRun : public ::testing::Test {
 protected:
  std::filesystem::path script(const std::string& body) {
    const auto path = dir_ / "power.sh";
    testing::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  Result<json::Value> run(std::optional<std::filesystem::path> path, std::string word = "status",
                          std::int64_t limit_ms = 10'000) {
    return run_coro(run_power(tools_, limit_ms, std::move(path), std::move(word)));
  }
  TempDir dir_;
  host::HostTools tools_;
};

TEST_F(PowerRun, OutcomesBecomeAnswers) {
  auto ok = run(script("echo \"arg=$1\" >&2\necho '{\"locked\":true,\"word\":\"'$1'\"}'\nexit 1\n"), "off");
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(json::write(*ok), R"({"locked":true,"word":"off"})");

  auto bad = run(script("echo 'no state'\necho '  screen is asleep  ' >&2\n"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::upstream);
  EXPECT_EQ(bad.error().text, "screen is asleep");

  auto none = run(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::unavailable);
  EXPECT_EQ(none.error().text, kNoScript);

  auto not_runnable = run(dir_ / "missing.sh");
  ASSERT_FALSE(not_runnable);
  EXPECT_EQ(not_runnable.error().kind, ErrorKind::internal);
  EXPECT_FALSE(not_runnable.error().text.empty());
}

TEST_F(PowerRun, AScriptPastItsLimitIsKilledWithWhatItStarted) {
  const auto pids = dir_ / "pids";
  auto r = run(script("sleep 30 &\necho $! > '" + pids.string() + "'\necho $$ >> '" + pids.string() + "'\nwait\n"),
               "status", 300);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::timeout);
  EXPECT_EQ(r.error().text, kStalled);
  std::istringstream in(testing::read_file(pids));
  int pid = 0;
  int seen = 0;
  while (in >> pid) {
    ++seen;
    EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(pid); })) << pid;
  }
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace tavrel::adapters::host
