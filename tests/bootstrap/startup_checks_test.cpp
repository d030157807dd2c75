#include "bootstrap/startup_checks.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bootstrap/assemble.hpp"
#include "support/env_table.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::testing {
namespace {

// A configuration whose program is there (a shell), so that only the warnings under test are due.
Config config_with(std::string engine, std::string permission_mode) {
  Config c;
  c.engine = std::move(engine);
  c.permission_mode = std::move(permission_mode);
  c.claude_bin = "/bin/sh";
  return c;
}

std::filesystem::path write_program(const TempDir& dir, const std::string& name, std::filesystem::perms perms) {
  const auto path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n";
  std::filesystem::permissions(path, perms);
  return path;
}

TEST(StartupChecks, EngineSettingsTheHubUnderstands) {
  for (const char* known : {"claude", "CLAUDE", "claude-cli", "Claude-CLI", "demo", "DEMO", "echo", "Echo"}) {
    EXPECT_TRUE(bootstrap::engine_setting_understood(known)) << known;
  }
  for (const char* unknown : {"echoes", "claude cli", "claudecli", "", "gpt"}) {
    EXPECT_FALSE(bootstrap::engine_setting_understood(unknown)) << unknown;
  }
}

TEST(StartupChecks, RootWithTheBypassModeIsFlaggedOnlyWhenTheProgramWouldRefuseIt) {
  struct Case {
    const char* engine;
    const char* mode;
    bool root;
    std::map<std::string, std::string> env;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"claude", "bypassPermissions", true, {}, true},
      {"anything-else", "bypassPermissions", true, {}, true},  // runs the program engine too
      {"claude", "bypassPermissions", true, {{"IS_SANDBOX", " "}}, true},
      // The program takes exactly "1"; any other value is refused like none.
      {"claude", "bypassPermissions", true, {{"IS_SANDBOX", "yes"}}, true},
      {"claude", "bypassPermissions", true, {{"IS_SANDBOX", "true"}}, true},
      {"claude", "bypassPermissions", true, {{"IS_SANDBOX", "0"}}, true},
      {"claude", "bypassPermissions", true, {{"IS_SANDBOX", " 1"}}, true},
      {"claude", "bypassPermissions", true, {{"IS_SANDBOX", "1"}}, false},
      {"claude", "bypassPermissions", false, {{"IS_SANDBOX", "yes"}}, false},
      {"claude", "acceptEdits", true, {{"IS_SANDBOX", "yes"}}, false},
      {"claude", "bypassPermissions", false, {}, false},
      {"claude", "acceptEdits", true, {}, false},
      {"demo", "bypassPermissions", true, {}, false},
      {"ECHO", "bypassPermissions", true, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bootstrap::root_bypass_refused(config_with(c.engine, c.mode), c.root, env_table(c.env)), c.refused)
        << c.engine << " " << c.mode << " root=" << c.root << " sandbox=" << c.env.count("IS_SANDBOX");
  }
}

TEST(StartupChecks, EachWarningNamesTheSettingItsValueAndWhatIsUsed) {
  LogCapture log;
  bootstrap::warn_about_settings(config_with("claude", "bypassPermissions"), std::nullopt, false, env_table({}));
  EXPECT_TRUE(log.lines().empty());

  bootstrap::warn_about_settings(config_with("echoes", "bypassPermissions"), std::string("app=loud"), true,
                                 env_table({}));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_NE(line.find(" WARN "), std::string::npos) << line;
  EXPECT_NE(lines[0].find("setting=\"TAVREL_LOG\" value=\"app=loud\" used=\"info\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("setting=\"TAVREL_ENGINE\" value=\"echoes\" used=\"claude\""), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("IS_SANDBOX=1"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("value=\"bypassPermissions\""), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("sandbox_setting=\"IS_SANDBOX\""), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("needed=\"1\""), std::string::npos) << lines[2];
}

TEST(StartupChecks, TheProgramEngineWithoutItsProgramIsFlagged) {
  TempDir dir;
  const auto runnable = write_program(dir, "claude", std::filesystem::perms::owner_all);
  const auto unrunnable = write_program(dir, "claude-text", std::filesystem::perms::owner_read);
  const std::string on_path = dir.path().string();
  struct Case {
    const char* engine;
    std::string bin;
    std::map<std::string, std::string> env;
    bool missing;
  };
  const std::vector<Case> cases = {
      {"claude", "claude", {{"PATH", "/nowhere:" + on_path}}, false},
      {"claude", "claude", {{"PATH", "/nowhere"}}, true},
      {"claude", "claude", {{"PATH", ""}}, true},
      {"claude-cli", "claude-text", {{"PATH", on_path}}, true},  // there, but not executable
      {"claude", runnable.string(), {}, false},
      {"claude", unrunnable.string(), {}, true},
      {"claude", (dir / "gone").string(), {{"PATH", on_path}}, true},
      {"claude", "", {{"PATH", on_path}}, true},
      // Without PATH the runner looks in its own default folders, where a shell always is.
      {"claude", "sh", {}, false},
      {"something", "claude", {{"PATH", "/nowhere"}}, true},  // runs the program engine too
      {"demo", "claude", {{"PATH", "/nowhere"}}, false},
      {"ECHO", "claude", {{"PATH", "/nowhere"}}, false},
  };
  for (const auto& c : cases) {
    Config config = config_with(c.engine, "acceptEdits");
    config.claude_bin = c.bin;
    EXPECT_EQ(bootstrap::claude_program_missing(config, env_table(c.env)), c.missing)
        << c.engine << " " << c.bin << " PATH=" << (c.env.count("PATH") ? c.env.at("PATH") : "(unset)");
  }

  LogCapture log;
  Config config = config_with("claude", "acceptEdits");
  config.claude_bin = "claude";
  bootstrap::warn_about_settings(config, std::nullopt, false, env_table({{"PATH", "/nowhere"}}));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("program=\"claude\" setting=\"TAVREL_CLAUDE_BIN\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("TAVREL_CLAUDE_BIN 에"), std::string::npos) << lines[0];
}

TEST(StartupChecks, TheRootWarningNamesTheSandboxValueItFoundAndTheOneItNeeds) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* shown;  // the sandbox_value field, none when no warning is due
  };
  const std::vector<Case> cases = {
      {{}, "(없음)"},
      {{{"IS_SANDBOX", "yes"}}, "yes"},
      {{{"IS_SANDBOX", ""}}, ""},
      {{{"IS_SANDBOX", "1"}}, nullptr},
  };
  for (const auto& c : cases) {
    LogCapture log;
    bootstrap::warn_about_settings(config_with("claude", "bypassPermissions"), std::nullopt, true, env_table(c.env));
    const auto lines = log.lines();
    if (!c.shown) {
      EXPECT_TRUE(lines.empty()) << lines.size();
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(std::string("sandbox_value=\"") + c.shown + "\" needed=\"1\""), std::string::npos)
        << lines[0];
  }
}

// The hook that holds refused closes is for tests: a hub that has it set says so at every start, whatever the
// engine, and only exactly "1" sets it.
TEST(StartupChecks, TheTestHookThatHoldsClosesIsFlaggedWhenSet) {
  struct Case {
    const char* engine;
    std::map<std::string, std::string> env;
    bool held;
  };
  const std::vector<Case> cases = {
      {"claude", {{"TAVREL_TEST_HOLD_CLOSES", "1"}}, true},
      {"demo", {{"TAVREL_TEST_HOLD_CLOSES", "1"}}, true},
      {"claude", {}, false},
      {"claude", {{"TAVREL_TEST_HOLD_CLOSES", "0"}}, false},
      {"claude", {{"TAVREL_TEST_HOLD_CLOSES", "true"}}, false},
      {"claude", {{"TAVREL_TEST_HOLD_CLOSES", ""}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.engine) + " " +
                 (c.env.empty() ? std::string("(unset)") : "\"" + c.env.at("TAVREL_TEST_HOLD_CLOSES") + "\""));
    EXPECT_EQ(assemble::hold_closes_asked(env_table(c.env)), c.held);
    LogCapture log;
    bootstrap::warn_about_settings(config_with(c.engine, "acceptEdits"), std::nullopt, false, env_table(c.env));
    const auto lines = log.lines();
    if (!c.held) {
      EXPECT_TRUE(lines.empty()) << lines.size();
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" WARN "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("setting=\"TAVREL_TEST_HOLD_CLOSES\""), std::string::npos) << lines[0];
  }
}

// A tokenless hub knows its owner only through socket diagnostics: a start on a kernel that does not answer them
// (a lookup that names nobody) says so, naming the way out; one that answers, or a hub with a token, says nothing.
TEST(StartupChecks, ATokenlessHubThatCannotTellItsOwnerSaysSoAtStart) {
  const adapters::http::OwnerLookup unanswered = [](const boost::asio::ip::tcp::socket&) {
    return std::optional<std::uint32_t>();
  };
  struct Case {
    const char* what;
    std::optional<std::string> token;
    adapters::http::OwnerLookup lookup;
    bool recognisable;
  };
  const std::vector<Case> cases = {
      {"no socket diagnostics", std::nullopt, unanswered, false},
      {"the kernel answers", std::nullopt, adapters::http::peer_uid_of, true},
      {"a hub with a token asks nothing", std::string("secret-token-1234"), unanswered, true},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Config config = config_with("demo", "acceptEdits");
    config.token = c.token;
    EXPECT_EQ(bootstrap::owner_recognisable(config, c.lookup), c.recognisable) << c.what;
    const auto warned = log.matching("TAVREL_TOKEN");
    if (c.recognisable) {
      EXPECT_TRUE(log.lines().empty()) << c.what;
      continue;
    }
    ASSERT_EQ(warned.size(), 1u) << c.what;
    EXPECT_NE(warned[0].find(" WARN "), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find("주인을 알아보지 못한다"), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find("setting=\"TAVREL_TOKEN\""), std::string::npos) << warned[0];
  }
}

}  // namespace
}  // namespace tavrel::testing
