#include "adapters/host/chrome.hpp"

#include <gtest/gtest.h>

namespace tavrel::adapters::host {
namespace {

std::vector<std::string> dirs(const std::vector<ChromeProfile>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.dir);
  return out;
}

TEST(ChromeProfiles, UnnumberedFoldersFirstThenByNumber) {
  auto list = read_profiles(R"({"profile":{"info_cache":{
      "Profile 10":{"name":"Ten"}, "Default":{"name":"Me","user_name":"me@example.com"},
      "Profile 2":{"name":"Two"}, "Profile 1":{}, "Profile 7x":{}, "Guest Profile":{"user_name":7},
      "Profile +3":{}, "Profile 03":{}, "Profile -4":{}}}})");
  EXPECT_EQ(dirs(list), (std::vector<std::string>{"Default", "Guest Profile", "Profile -4", "Profile 7x", "Profile 1",
                                                  "Profile 2", "Profile +3", "Profile 03", "Profile 10"}));
  EXPECT_EQ(list[0], (ChromeProfile{"Default", "Me", "me@example.com"}));
  EXPECT_EQ(list[1], (ChromeProfile{"Guest Profile", "Guest Profile", ""}));  // a number is no e-mail
}

TEST(ChromeProfiles, AnythingElseGivesAnEmptyList) {
  for (std::string text : {"", "not json", "[]", R"({"profile":{}})", R"({"profile":{"info_cache":[1]}})"}) {
    EXPECT_TRUE(read_profiles(text).empty()) << text;
  }
  EXPECT_EQ(profile_number("Profile 18446744073709551616"), std::nullopt);
  EXPECT_EQ(profile_number("Profile "), std::nullopt);
  EXPECT_EQ(profile_number("Profile  3"), std::nullopt);
}

}  // namespace
}  // namespace tavrel::adapters::host
