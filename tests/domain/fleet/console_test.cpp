#include "domain/fleet/console.hpp"

#include <gtest/gtest.h>

namespace tavrel::domain::console {
namespace {

TEST(ConsoleRole, ExactWordsOnly) {
  for (auto role : {Role::owner, Role::staff, Role::support, Role::ops}) {
    EXPECT_EQ(parse_role(role_word(role)), role);
  }
  for (std::string_view word : {"", "Owner", "OWNER", " owner", "admin", "ops "}) {
    EXPECT_EQ(parse_role(word), std::nullopt) << word;
  }
}

}  // namespace
}  // namespace tavrel::domain::console
