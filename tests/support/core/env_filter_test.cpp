#include "support/core/env_filter.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::settings {
namespace {

struct NameCase {
  std::string name;
  bool safe;
};

class SafeEnvName : public ::testing::TestWithParam<NameCase> {};

TEST_P(SafeEnvName, DecidesByUpperCasedName) {
  EXPECT_EQ(is_safe_env_name(GetParam().name), GetParam().safe) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Names, SafeEnvName,
    ::testing::Values(
        // listed names in any ASCII case
        NameCase{"PATH", true}, NameCase{"Path", true}, NameCase{"path", true}, NameCase{"Tz", true},
        NameCase{"HOME", true}, NameCase{"ProgramFiles(x86)", true}, NameCase{"SystemDrive", true},
        NameCase{"DBUS_SESSION_BUS_ADDRESS", true},
        // unlisted
        NameCase{"OneDrive", false}, NameCase{"AWSX", false}, NameCase{"LC", false}, NameCase{"XDG", false},
        NameCase{"", false}, NameCase{"CORVESSA_DATA_DIR", false}, NameCase{"PATH ", false},
        NameCase{"LD_PRELOAD", false},
        // deny parts win over everything
        NameCase{"NPM_TOKEN", false}, NameCase{"MY_API_KEY", false}, NameCase{"DB_PASSWORD", false},
        NameCase{"TAVREL_DATA_DIR", false}, NameCase{"tavrel_log", false}, NameCase{"AWS_REGION", false},
        NameCase{"MY_AWS_PROFILE", false}, NameCase{"XDG_RUNTIME_TOKEN", false},
        NameCase{"LC_SECRET", false}, NameCase{"GITHUB_PRIVATE_KEY", false},
        NameCase{"TUNNEL_TOKEN", false}, NameCase{"anthropic_base_url", false},
        NameCase{"GOOGLE_APPLICATION_CREDENTIALS", false}, NameCase{"MYSQL_PASSWD", false},
        // prefixes
        NameCase{"LC_ALL", true}, NameCase{"lc_all", true}, NameCase{"LC_", true},
        NameCase{"XDG_CONFIG_HOME", true}, NameCase{"XDG_", true},
        // non-ASCII letters are not case-folded: "Pâth" never becomes "PATH", "ᴘATH" is not "PATH"
        NameCase{"P\xC3\xA2TH", false}, NameCase{"\xE1\xB4\x98" "ATH", false},
        // a German sharp s is not folded to "SS" either
        NameCase{"\xC3\x9F" "HELL", false}));

}  // namespace
}  // namespace tavrel::settings
