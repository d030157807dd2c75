#include "support/core/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/env_table.hpp"
#include "support/temp_dir.hpp"

namespace tavrel {
namespace {

using tavrel::testing::env_table;
namespace fs = std::filesystem;

// A home folder without a data folder, so that the defaults do not depend on the machine.
const std::map<std::string, std::string> bare = {{"HOME", "/nonexistent-home"}};

Config config_with(std::map<std::string, std::string> vars) {
  vars.insert(bare.begin(), bare.end());
  return Config::from_env(env_table(std::move(vars)));
}

TEST(Config, DefaultsWithNoSetting) {
  const Config c = Config::from_env(env_table(bare));
  const fs::path data = "/nonexistent-home/.tavrel";
  EXPECT_EQ(c.bind, "127.0.0.1:8788");
  EXPECT_EQ(c.engine, "claude");
  EXPECT_EQ(c.claude_bin, "claude");
  EXPECT_EQ(c.title_model, "haiku");
  EXPECT_EQ(c.compact_window, "200k");
  EXPECT_EQ(c.effort, "medium");
  EXPECT_EQ(c.permission_mode, "bypassPermissions");
  EXPECT_EQ(c.s3_region, "ap-northeast-2");
  EXPECT_EQ(c.s3_profile, "personal");
  EXPECT_EQ(c.link_title_timeout_secs, 6u);
  EXPECT_EQ(c.title_timeout_ms, 20'000u);
  EXPECT_EQ(c.suggest_timeout_ms, 60'000u);
  EXPECT_EQ(c.recap_timeout_ms, 60'000u);
  EXPECT_EQ(c.stall_ms, 0u);
  EXPECT_EQ(c.shutdown_grace_ms, 0u);
  EXPECT_EQ(c.reconcile_secs, 30u);
  EXPECT_EQ(c.rollover_pct, 100);
  EXPECT_FALSE(c.db_url || c.db_owner || c.token || c.work_dir || c.model || c.schedules || c.adb_keeper ||
               c.s3_bucket);
  EXPECT_EQ(c.db_path, data / "chat.db");
  EXPECT_EQ(c.profile_file, data / "profile.json");
  EXPECT_EQ(c.aws_credentials_file, fs::path("/nonexistent-home/.aws/credentials"));
}

TEST(Config, AnEmptySchedulesSettingNamesNoFile) {
  EXPECT_FALSE(Config::from_env(env_table({{"TAVREL_SCHEDULES", ""}})).schedules);
  EXPECT_EQ(Config::from_env(env_table({{"TAVREL_SCHEDULES", "/s.json"}})).schedules, fs::path("/s.json"));
}

TEST(Config, NumbersFallBackToTheirDefaultWhenTheyDoNotParse) {
  struct Case {
    std::string value;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"+500", 500},
      {"700", 700},
      {" 700 ", 700},
      {"007", 7},
      {"0", 0},
      {"18446744073709551615", 18'446'744'073'709'551'615u},
      {"18446744073709551616", 20'000},  // one above the largest: overflow is "does not parse"
      {"99999999999999999999999", 20'000},
      {"-5", 20'000},
      {"5 000", 20'000},
      {"5k", 20'000},
      {"+", 20'000},
      {"-", 20'000},
      {"++5", 20'000},
      {"0x10", 20'000},
      {"５", 20'000},  // full-width digit
      {"", 20'000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(config_with({{"TAVREL_TITLE_TIMEOUT_MS", c.value}}).title_timeout_ms, c.want) << c.value;
}

TEST(Config, RolloverIsAnEightBitNumber) {
  const std::pair<const char*, int> cases[] = {{"0", 0}, {"255", 255}, {"256", 100}, {"-1", 100}, {"+80", 80}};
  for (auto [value, want] : cases)
    EXPECT_EQ(config_with({{"TAVREL_ROLLOVER_PCT", value}}).rollover_pct, want) << value;
}

TEST(Config, SwitchableSettingsTurnOffWithOffOrNone) {
  EXPECT_EQ(config_with({{"TAVREL_EFFORT", "NONE"}}).effort, std::nullopt);
  EXPECT_EQ(config_with({{"TAVREL_EFFORT", "high"}}).effort, "high");
  EXPECT_EQ(config_with({{"TAVREL_TITLE_MODEL", " off "}}).title_model, std::nullopt);
  EXPECT_EQ(config_with({{"TAVREL_COMPACT_WINDOW", "None"}}).compact_window, std::nullopt);
  EXPECT_EQ(config_with({{"TAVREL_S3_BUCKET", "off"}}).s3_bucket, std::nullopt);
  EXPECT_EQ(config_with({{"TAVREL_S3_BUCKET", "b"}}).s3_bucket, "b");
  // Settings that do not pass through the switch keep "off" as text.
  EXPECT_EQ(config_with({{"TAVREL_MODEL", "off"}}).model, "off");
  EXPECT_EQ(config_with({{"TAVREL_ENGINE", "none"}}).engine, "none");
}

TEST(Config, EarlierPrefixAndBlanks) {
  const Config c = config_with({{"CORVESSA_STALL_MS", "250"},
                                {"TAVREL_BIND", "   "},
                                {"CORVESSA_BIND", " 0.0.0.0:9 "},
                                {"TAVREL_TOKEN", ""},
                                {"CORVESSA_AWS_SHARED_CREDENTIALS_FILE", "/x"}});
  EXPECT_EQ(c.stall_ms, 250u);
  EXPECT_EQ(c.bind, "0.0.0.0:9");
  EXPECT_EQ(c.token, std::nullopt);
  EXPECT_EQ(c.aws_credentials_file, fs::path("/nonexistent-home/.aws/credentials"));
}

TEST(Config, DataDirMovesEveryFixedPathTogether) {
  const Config c = config_with({{"TAVREL_DATA_DIR", "/d"}, {"TAVREL_PROFILE", "/elsewhere/p.json"}});
  EXPECT_EQ(c.db_path, fs::path("/d/chat.db"));
  EXPECT_EQ(c.blobs_dir, fs::path("/d/blobs"));
  EXPECT_EQ(c.context_files[0], fs::path("/d/system.md"));
  EXPECT_EQ(c.context_files[1], fs::path("/d/office.md"));
  EXPECT_EQ(c.adb_file, fs::path("/d/adb.json"));
  EXPECT_EQ(c.fleet_audit_file, fs::path("/d/fleet-audit.jsonl"));
  EXPECT_EQ(c.fleet_state_file, fs::path("/d/fleet-state.json"));
  EXPECT_EQ(c.profile_file, fs::path("/elsewhere/p.json"));
  EXPECT_EQ(config_with({{"TAVREL_DATA_DIR", "/d"}}).profile_file, fs::path("/d/profile.json"));
}

TEST(Config, AdbKeeperMustBeAnExistingRegularFile) {
  const tavrel::testing::TempDir temp;
  const fs::path& dir = temp.path();
  std::ofstream(dir / "keeper.sh") << "#!/bin/sh\n";
  fs::create_symlink(dir / "keeper.sh", dir / "link.sh");

  EXPECT_EQ(config_with({{"TAVREL_ADB_KEEPER", (dir / "keeper.sh").string()}}).adb_keeper, dir / "keeper.sh");
  EXPECT_EQ(config_with({{"TAVREL_ADB_KEEPER", (dir / "link.sh").string()}}).adb_keeper, dir / "link.sh");
  EXPECT_EQ(config_with({{"TAVREL_ADB_KEEPER", dir.string()}}).adb_keeper, std::nullopt);
  EXPECT_EQ(config_with({{"TAVREL_ADB_KEEPER", (dir / "missing").string()}}).adb_keeper, std::nullopt);
}

TEST(Config, ParseTokenCount) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"200k", 200'000},
      {"1M", 1'000'000},
      {" 128 K ", 128'000},
      {"+5k", 5'000},
      {"42", 42},
      {"0k", std::nullopt},
      {"-5k", std::nullopt},
      {"1.5m", std::nullopt},
      {"k", std::nullopt},
      {"200kb", std::nullopt},
      {"1e6", std::nullopt},
      {"", std::nullopt},
      {"5km", std::nullopt},                   // one suffix letter only
      {"9223372036854775807", 9'223'372'036'854'775'807u},
      {"9223372036854775808", std::nullopt},   // beyond signed 64-bit
      {"9223372036854775807m", std::nullopt},  // the product would overflow
  };
  for (auto [in, want] : cases) EXPECT_EQ(parse_token_count(in), want) << in;
}

}  // namespace
}  // namespace tavrel
