#include "domain/fleet/access_json.hpp"

#include <gtest/gtest.h>

namespace tavrel::domain::fleet_access {
namespace {

TEST(FleetAccessJson, PrivilegeWordsAndGrantRecord) {
  EXPECT_EQ(json::from_json_text<Privilege>(R"("manage")").value(), Privilege::manage);
  EXPECT_EQ(json::to_json_text(Privilege::administer), R"("administer")");
  for (const char* bad : {R"("Operate")", R"("owner")", "3", "null"}) {
    EXPECT_FALSE(json::from_json_text<Privilege>(bad)) << bad;
  }

  const Grant g{"kim", Privilege::operate, {"mac-1", "*"}, std::string(64, 'a'), 1'700'000'000'000};
  const std::string text = json::to_json_text(g);
  EXPECT_EQ(text, R"({"subject":"kim","privilege":"operate","nodes":["mac-1","*"],"token_sha256":")" +
                      std::string(64, 'a') + R"(","created_ms":1700000000000})");
  EXPECT_EQ(json::from_json_text<Grant>(text).value(), g);

  // An unknown key is skipped; a missing or repeated one refuses the grant.
  EXPECT_TRUE(json::from_json_text<Grant>(R"({"subject":"a","privilege":"view","nodes":[],"token_sha256":"x",)"
                                          R"("created_ms":1,"note":true})"));
  EXPECT_FALSE(json::from_json_text<Grant>(R"({"subject":"a","privilege":"view","nodes":[],"token_sha256":"x"})"));
  EXPECT_FALSE(json::from_json_text<Grant>(R"({"subject":"a","subject":"b","privilege":"view","nodes":[],)"
                                           R"("token_sha256":"x","created_ms":1})"));
}

}  // namespace
}  // namespace tavrel::domain::fleet_access
