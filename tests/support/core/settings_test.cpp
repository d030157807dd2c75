#include "support/core/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/env_table.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::settings {
namespace {

using tavrel::testing::env_table;
namespace fs = std::filesystem;

TEST(Settings, EnvVarTrimsAndFallsBackToEarlierName) {
  struct Case {
    const char* why;
    std::map<std::string, std::string> vars;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"blank current name falls through", {{"TAVREL_X", "   "}, {"CORVESSA_X", " a b "}}, "a b"},
      {"current name wins", {{"TAVREL_X", "v"}, {"CORVESSA_X", "w"}}, "v"},
      {"unset and empty earlier", {{"CORVESSA_X", ""}}, std::nullopt},
      {"nothing at all", {}, std::nullopt},
      {"earlier name alone", {{"CORVESSA_X", "w"}}, "w"},
      {"unicode blanks trimmed", {{"TAVREL_X", "\u00a0\u3000값\u3000\t"}}, "값"},
      {"invalid UTF-8 counts as absent", {{"TAVREL_X", "a\xff"}, {"CORVESSA_X", "w"}}, "w"},
      {"inner blanks kept", {{"TAVREL_X", " a  b "}}, "a  b"},
  };
  for (const auto& c : cases) EXPECT_EQ(env_var("TAVREL_X", env_table(c.vars)), c.want) << c.why;
}

TEST(Settings, OnlyTavrelPrefixedNamesHaveAnEarlierName) {
  EXPECT_EQ(legacy_env_name("TAVREL_DATA_DIR"), "CORVESSA_DATA_DIR");
  EXPECT_EQ(legacy_env_name("TAVREL_"), "CORVESSA_");
  EXPECT_EQ(legacy_env_name("AWS_SHARED_CREDENTIALS_FILE"), std::nullopt);
  EXPECT_EQ(legacy_env_name("TAVREL"), std::nullopt);
  EXPECT_EQ(legacy_env_name("tavrel_x"), std::nullopt);

  auto env = env_table({{"CORVESSA_SHARED_CREDENTIALS_FILE", "x"}, {"CORVESSAAWS", "y"}});
  EXPECT_EQ(env_var("AWS_SHARED_CREDENTIALS_FILE", env), std::nullopt);
}

TEST(Settings, HomeDirTakesHomeAsWritten) {
  EXPECT_EQ(home_dir(env_table({{"HOME", " /h "}, {"USERPROFILE", "/u"}})), fs::path(" /h "));
  EXPECT_EQ(home_dir(env_table({{"HOME", ""}, {"USERPROFILE", "/u"}})), fs::path(""));
  EXPECT_EQ(home_dir(env_table({{"HOME", "/h\xff"}, {"USERPROFILE", "/u"}})), fs::path("/u"));
  EXPECT_EQ(home_dir(env_table({})), fs::path("."));
}

class DataDir : public ::testing::Test {
 protected:
  EnvLookup env() const { return env_table({{"HOME", home_.string()}}); }
  tavrel::testing::TempDir temp_;
  const fs::path home_ = temp_.path();
};

TEST_F(DataDir, PrefersCurrentFolderAndFallsBackToEarlierOne) {
  EXPECT_EQ(data_dir(env()), home_ / ".tavrel");  // neither exists
  fs::create_directory(home_ / ".corvessa");
  EXPECT_EQ(data_dir(env()), home_ / ".corvessa");  // only the earlier one
  std::ofstream(home_ / ".tavrel") << "a file counts too";
  EXPECT_EQ(data_dir(env()), home_ / ".tavrel");  // both
}

TEST_F(DataDir, SettingWinsAndIsTakenAsWritten) {
  fs::create_directory(home_ / ".tavrel");
  EXPECT_EQ(data_dir(env_table({{"HOME", home_.string()}, {"TAVREL_DATA_DIR", " rel/d "}})), fs::path("rel/d"));
  EXPECT_EQ(data_dir(env_table({{"HOME", home_.string()}, {"CORVESSA_DATA_DIR", "~/d"}})), fs::path("~/d"));
}

TEST(Settings, DataDirWithoutHome) {
  EXPECT_EQ(data_dir(env_table({{"HOME", ""}})), fs::path(".tavrel"));
  EXPECT_EQ(data_dir(env_table({})), fs::path("./.tavrel"));
}

TEST(Settings, OptionalSettingSwitchesOffOnlyOffAndNone) {
  EXPECT_EQ(optional_setting("Off"), std::nullopt);
  EXPECT_EQ(optional_setting("nOnE"), std::nullopt);
  EXPECT_EQ(optional_setting("OFF"), std::nullopt);
  EXPECT_EQ(optional_setting("offline"), "offline");
  EXPECT_EQ(optional_setting("0"), "0");
  EXPECT_EQ(optional_setting(""), "");
}

TEST(Settings, NormalizePathKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Users\\Me\\", "c:/users/me"},
      {"D:\\", "d:"},
      {"/", ""},
      {"/Users/Me/", "/Users/Me"},
      {"\\\\server\\share\\", "//server/share"},
      {"1:\\ÀB", "1:/àb"},  // only the colon is tested; full Unicode lower-casing
      {"a///", "a"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(normalize_path_key(in), want) << in;
}

TEST(Settings, UploadTooLargeText) {
  EXPECT_EQ(upload_too_large_text(26'214'400), std::nullopt);
  EXPECT_EQ(upload_too_large_text(26'214'401), "파일이 너무 커요(25.0MB). 25MB 까지 올릴 수 있어요.");
  EXPECT_EQ(upload_too_large_text(3 * 1'048'576 + 524'288, 1'048'576 * 3 / 2),
            "파일이 너무 커요(3.5MB). 1MB 까지 올릴 수 있어요.");
  EXPECT_EQ(upload_too_large_text(5, 5), std::nullopt);
}

}  // namespace
}  // namespace tavrel::settings
