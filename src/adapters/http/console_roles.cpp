#include "adapters/http/console_roles.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "support/core/text.hpp"

namespace tavrel::adapters::http {
namespace {

using domain::console::Role;

struct Row {
  std::string_view pattern;
  std::span<const Role> roles;
};

constexpr std::array kAll = {Role::owner, Role::staff, Role::support, Role::ops};
constexpr std::array kOwnerStaff = {Role::owner, Role::staff};
constexpr std::array kOwner = {Role::owner};

// GET and HEAD routes a console user may read.
constexpr std::array<Row, 10> kReadRows = {{
    {"/api/health", kAll},
    {"/api/usage", kAll},
    {"/api/threads", kAll},
    {"/api/search", kAll},
    {"/api/threads/{id}/messages", kAll},
    {"/api/threads/{id}/search", kAll},
    {"/api/console/me", kAll},
    {"/api/attachments/{id}", kOwnerStaff},
    {"/api/console/files", kOwnerStaff},
    {"/api/console/audit", kOwner},
}};

// The pieces after the leading "/", trailing slashes dropped first.
std::vector<std::string_view> pieces(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  else if (path.empty()) return out;
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool matches(const std::vector<std::string_view>& path, std::string_view pattern) {
  auto want = pieces(pattern);
  if (want.size() != path.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "{id}" ? path[i].empty() : want[i] != path[i]) return false;
  }
  return true;
}

}  // namespace

bool console_shaped(std::string_view token) {
  return text::char_count(token) >= kMinConsoleTokenLength && std::count(token.begin(), token.end(), '.') == 2;
}

bool role_allows(Role role, std::string_view method, std::string_view path) {
  auto parts = pieces(path);
  if (role == Role::ops && parts.size() >= 2 && parts[0] == "api" && parts[1] == "fleet") return true;
  if (method != "GET" && method != "HEAD") return false;
  for (const auto& row : kReadRows) {
    if (matches(parts, row.pattern)) return std::find(row.roles.begin(), row.roles.end(), role) != row.roles.end();
  }
  return false;
}

bool hq_ops_enabled(const settings::EnvLookup& env) { return settings::env_var("TAVREL_HQ_OPS", env) != "0"; }

}  // namespace tavrel::adapters::http
