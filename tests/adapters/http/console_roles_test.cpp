#include "adapters/http/console_roles.hpp"

#include <gtest/gtest.h>

#include "support/env_table.hpp"

namespace tavrel::adapters::http {
namespace {

using domain::console::Role;

TEST(RoleTable, EachRoleOpensItsRoutesOnly) {
  struct Case {
    std::string method;
    std::string path;
    std::string allowed;  // the roles that may send it: o(wner) s(taff) u (support) p (ops)
  };
  const std::vector<Case> cases = {
      {"GET", "/api/health", "osup"},
      {"HEAD", "/api/health", "osup"},
      {"GET", "/api/usage", "osup"},
      {"GET", "/api/threads", "osup"},
      {"GET", "/api/threads/", "osup"},
      {"GET", "/api/threads//", "osup"},
      {"GET", "/api/search", "osup"},
      {"GET", "/api/threads/t1/messages", "osup"},
      {"HEAD", "/api/threads/t1/search", "osup"},
      {"GET", "/api/console/me", "osup"},
      {"GET", "/api/attachments/a1", "os"},
      {"GET", "/api/console/files", "os"},
      {"GET", "/api/console/audit", "o"},
      {"POST", "/api/threads", ""},
      {"get", "/api/threads", ""},
      {"DELETE", "/api/threads/t1", ""},
      {"GET", "/api/threads/t1", ""},
      {"GET", "/api/threads//messages", ""},
      {"GET", "//api/threads", ""},
      {"GET", "/api//threads", ""},
      {"GET", "/api/Threads", ""},
      {"GET", "/api/threads/t1/messages/x", ""},
      {"GET", "/api/profile", ""},
      {"GET", "/", ""},
      {"DELETE", "/api/fleet/nodes/n1", "p"},
      {"POST", "/api/fleet", "p"},
      {"GET", "/api/fleet/", "p"},
      {"GET", "/api/fleetx", ""},
      {"GET", "/api/Fleet/nodes", ""},
  };
  const std::pair<Role, char> roles[] = {{Role::owner, 'o'}, {Role::staff, 's'}, {Role::support, 'u'}, {Role::ops, 'p'}};
  for (const auto& c : cases) {
    for (auto [role, letter] : roles) {
      SCOPED_TRACE(c.method + " " + c.path + " as " + std::string(domain::console::role_word(role)));
      EXPECT_EQ(role_allows(role, c.method, c.path), c.allowed.find(letter) != std::string::npos);
    }
  }
}

TEST(ConsoleShape, LongTextsWithExactlyTwoDots) {
  auto with_length = [](std::size_t n, int dots) {
    std::string s(n, 'a');
    for (int i = 0; i < dots; ++i) s[10 + i * 10] = '.';
    return s;
  };
  EXPECT_FALSE(console_shaped(with_length(3000, 2)));
  EXPECT_TRUE(console_shaped(with_length(3001, 2)));
  EXPECT_FALSE(console_shaped(with_length(5000, 1)));
  EXPECT_FALSE(console_shaped(with_length(5000, 3)));
}

TEST(HqOps, OffOnlyForExactlyZero) {
  using tavrel::testing::env_table;
  EXPECT_TRUE(hq_ops_enabled(env_table({})));
  EXPECT_TRUE(hq_ops_enabled(env_table({{"TAVREL_HQ_OPS", "false"}})));
  EXPECT_TRUE(hq_ops_enabled(env_table({{"TAVREL_HQ_OPS", "00"}})));
  EXPECT_FALSE(hq_ops_enabled(env_table({{"TAVREL_HQ_OPS", "0"}})));
  EXPECT_FALSE(hq_ops_enabled(env_table({{"TAVREL_HQ_OPS", " 0 "}})));
  EXPECT_FALSE(hq_ops_enabled(env_table({{"CORVESSA_HQ_OPS", "0"}})));
}

}  // namespace
}  // namespace tavrel::adapters::http
