#include "adapters/fleet/audit_log.hpp"

#include <gtest/gtest.h>

namespace tavrel::adapters::fleet {
namespace {

TEST(FleetAuditListing, LastEntriesOldestFirst) {
  std::string text;
  for (int i = 1; i <= 120; ++i) text += R"({"node":")" + std::string(i % 2 ? "a" : "b") + R"(","i":)" + std::to_string(i) + "}\n";
  text.insert(text.find("\n") + 1, "garbled{\n\n");
  auto last = last_entries(text, 50, std::nullopt);
  ASSERT_EQ(last.size(), 50u);
  EXPECT_EQ(last.front().get("i"), json::Value(71));
  EXPECT_EQ(last.back().get("i"), json::Value(120));
  auto of_a = last_entries(text + "[1]\n{\"i\":0", 3, std::string("a"));
  ASSERT_EQ(of_a.size(), 3u);
  EXPECT_EQ(of_a[0].get("i"), json::Value(115));
  EXPECT_TRUE(last_entries(text, 0, std::nullopt).empty());
  EXPECT_EQ(last_entries("{\"x\":1}\r\n{\"x\":2}", 5, std::nullopt).size(), 2u);
}

}  // namespace
}  // namespace tavrel::adapters::fleet
