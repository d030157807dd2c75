#include "domain/fleet/state.hpp"

#include <gtest/gtest.h>

namespace tavrel::domain::fleet {
namespace {

TEST(FleetStateFile, ExactLayout) {
  EXPECT_EQ(write_state(FleetState{}),
            "{\n  \"held\": {},\n  \"labels\": {},\n  \"desired\": {},\n  \"fabric\": {},\n  \"grants\": {},\n"
            "  \"removed\": []\n}");
  FleetState s;
  s.held["mac"] = {"cordon"};
  s.labels["ipad"] = {{"name", "아이패드"}};
  s.desired["pi"] = {{"conf", json::Value::object({{"z", 1}, {"a", 2}})}};
  s.fabric["pi"] = FabricEntry{"ab", "linux", -5};
  mark_removed(s, "b");
  mark_removed(s, "B");
  mark_removed(s, "b");
  EXPECT_EQ(write_state(s),
            "{\n  \"held\": {\n    \"mac\": [\n      \"cordon\"\n    ]\n  },\n"
            "  \"labels\": {\n    \"ipad\": {\n      \"name\": \"아이패드\"\n    }\n  },\n"
            "  \"desired\": {\n    \"pi\": {\n      \"conf\": {\n        \"a\": 2,\n        \"z\": 1\n      }\n    }\n  },\n"
            "  \"fabric\": {\n    \"pi\": {\n      \"cred_sha256\": \"ab\",\n      \"os\": \"linux\",\n      \"joined_ms\": -5\n"
            "    }\n  },\n  \"grants\": {},\n  \"removed\": [\n    \"B\",\n    \"b\"\n  ]\n}");
  EXPECT_EQ(read_state(write_state(s)).value(), s);
}

TEST(FleetStateFile, ReadingRules) {
  EXPECT_EQ(read_state("{}").value(), FleetState{});
  EXPECT_EQ(read_state(R"({"extra":1,"removed":["z","a","z"]})").value().removed, (std::vector<std::string>{"a", "z"}));
  auto twice = read_state(R"({"fabric":{"p":{"cred_sha256":"1","os":"a","joined_ms":1},"p":{"cred_sha256":"2","os":"b","joined_ms":2}}})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->fabric.at("p").cred_sha256, "2");

  for (const char* bad : {
           R"({"fabric":{"p":{"cred_sha256":"1","joined_ms":1}}})",
           R"({"grants":{"g":{"subject":"g","privilege":"owner","nodes":[],"token_sha256":"x","created_ms":1}}})",
           R"({"fabric":{"p":{"cred_sha256":"1","os":"a","joined_ms":1.5}}})",
           R"({"grants":{"g":{"subject":"g","privilege":"view","nodes":[],"token_sha256":"x","created_ms":9223372036854775808}}})",
           R"({"fabric":{},"fabric":{}})",
           R"({} x)",
           R"({"held":null})",
       }) {
    EXPECT_FALSE(read_state(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavrel::domain::fleet
