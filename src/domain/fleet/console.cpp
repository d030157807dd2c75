#include "domain/fleet/console.hpp"

#include <array>
#include <utility>

namespace tavrel::domain::console {
namespace {

constexpr std::array<std::pair<Role, std::string_view>, 4> kWords = {{
    {Role::owner, "owner"},
    {Role::staff, "staff"},
    {Role::support, "support"},
    {Role::ops, "ops"},
}};

}  // namespace

std::optional<Role> parse_role(std::string_view word) {
  for (const auto& [role, w] : kWords) {
    if (w == word) return role;
  }
  return std::nullopt;
}

std::string_view role_word(Role role) {
  for (const auto& [r, w] : kWords) {
    if (r == role) return w;
  }
  return {};
}

}  // namespace tavrel::domain::console
