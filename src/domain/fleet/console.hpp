#pragma once
// The head office's console users: the people who reach the hub with a signed console-user token, and their
// roles.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::domain::console {

enum class Role { owner, staff, support, ops };

// Exactly the words "owner", "staff", "support", "ops" (case-sensitive); none for anything else.
std::optional<Role> parse_role(std::string_view word);
std::string_view role_word(Role role);

// A console user as a verified token names them; the access guard attaches it to the request.
struct User {
  std::string id;    // the token's `sub`; "" when absent
  std::string name;  // display name; "" when absent
  std::string jti;   // the token's id
  std::int64_t exp = 0;  // expiry, seconds since the epoch
  Role role = Role::support;
  bool operator==(const User&) const = default;
};

}  // namespace tavrel::domain::console
