#include "adapters/context/path_guard.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <system_error>

#include <limits.h>
#include <unistd.h>

#include "support/core/text.hpp"

namespace tavrel::adapters::context {
namespace {

namespace fs = std::filesystem;

// How a credential rule matches.
enum class Match {
  name,    // the file's name is the text
  prefix,  // the file's name begins with the text
  suffix,  // the file's name ends with the text
  folder,  // a folder on the path is named the text
};

struct CredentialRule {
  Match match;
  std::string_view text;  // lower case
};

constexpr std::array kCredentials{
    CredentialRule{Match::name, ".credentials.json"},
    CredentialRule{Match::name, ".env"},
    CredentialRule{Match::prefix, ".env."},
    CredentialRule{Match::suffix, ".pem"},
    CredentialRule{Match::suffix, ".key"},
    CredentialRule{Match::suffix, ".p12"},
    CredentialRule{Match::suffix, ".pfx"},
    CredentialRule{Match::name, "id_rsa"},
    CredentialRule{Match::name, "id_dsa"},
    CredentialRule{Match::name, "id_ecdsa"},
    CredentialRule{Match::name, "id_ed25519"},
    CredentialRule{Match::name, ".netrc"},
    CredentialRule{Match::name, ".pgpass"},
    CredentialRule{Match::folder, ".ssh"},
    CredentialRule{Match::folder, ".gnupg"},
    CredentialRule{Match::folder, ".aws"},
};

bool matches(const CredentialRule& rule, const std::string& name) {
  switch (rule.match) {
    case Match::name:
    case Match::folder: return name == rule.text;
    case Match::prefix: return name.starts_with(rule.text);
    case Match::suffix: return name.ends_with(rule.text);
  }
  return false;
}

// The components that name something: a trailing separator's empty component is left out.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& part : path) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

fs::path canonical_or_self(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  return ec ? path : resolved;
}

}  // namespace

std::vector<fs::path> allowed_roots(const ContextSettings& settings) {
  std::vector<fs::path> roots{canonical_or_self(settings.home / ".claude"),
                              canonical_or_self(settings.home / ".claude.json")};
  if (settings.work_dir) roots.push_back(canonical_or_self(*settings.work_dir));
  return roots;
}

bool is_allowed(const fs::path& path, const std::vector<fs::path>& roots) {
  const auto parts = components(path);
  return std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) {
    const auto base = components(root);
    return !base.empty() && base.size() <= parts.size() && std::equal(base.begin(), base.end(), parts.begin());
  });
}

bool is_credential(const fs::path& path) {
  const auto parts = components(path);
  if (parts.empty()) return false;
  const std::string file = text::to_ascii_lower(parts.back().native());
  return std::any_of(kCredentials.begin(), kCredentials.end(), [&](const CredentialRule& rule) {
    if (rule.match != Match::folder) return matches(rule, file);
    return std::any_of(parts.begin(), parts.end(),
                       [&](const fs::path& part) { return matches(rule, text::to_ascii_lower(part.native())); });
  });
}

bool may_show(const fs::path& path, const std::vector<fs::path>& roots) {
  return is_allowed(path, roots) && !is_credential(path);
}

std::optional<fs::path> resolve_request(std::string_view requested) {
  if (requested.find('\0') != std::string_view::npos) return std::nullopt;
  const fs::path path(requested);
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (!ec) return resolved;
  const auto parts = components(path);
  if (std::any_of(parts.begin(), parts.end(), [](const fs::path& p) { return p == ".."; })) return std::nullopt;
  resolved = fs::weakly_canonical(path, ec);
  if (ec) return path.lexically_normal();
  return resolved;
}

std::optional<fs::path> descriptor_path(int fd) {
  std::array<char, PATH_MAX> buf;
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  return fs::path(std::string(buf.data(), static_cast<std::size_t>(n)));
}

}  // namespace tavrel::adapters::context
