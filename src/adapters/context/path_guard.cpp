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

// Files of these names hold a secret of their own: netrc in its two spellings, tool settings that keep tokens
// or passwords (npm, PyPI, PostgreSQL, MySQL, Docker, Apache).
constexpr std::array<std::string_view, 9> kSecretNames{".netrc",   "_netrc",     ".npmrc",    ".pypirc",   ".pgpass",
                                                      ".my.cnf", ".dockercfg", ".htpasswd", ".yarnrc.yml"};

// A dotted part after the first that makes a name a key, a certificate store or an environment file, wherever it
// stands in the name: "server.key", "server.key.txt", "cert.pem.bak", "prod.env".
constexpr std::array<std::string_view, 8> kSecretParts{"pem", "key", "p12", "pfx", "jks", "keystore", "ppk", "env"};

// The algorithms of SSH key files: "id_rsa", "id_ed25519_sk", "deploy_ecdsa" and copies such as "id_rsa.old".
constexpr std::array<std::string_view, 4> kKeyAlgorithms{"rsa", "dsa", "ecdsa", "ed25519"};

// Folders whose every file is a credential or may hold one (a remote URL with its password in `.git/config`).
constexpr std::array<std::string_view, 6> kSecretFolders{".ssh", ".gnupg", ".aws", ".git", ".docker", ".kube"};

bool any_of_texts(const auto& texts, std::string_view text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// An SSH key by its name (lower case): before the first dot, "id_" or any word and "_" or "-", then an
// algorithm, with "_sk" for a security-key form. The public half (".pub") is no secret.
bool ssh_key_name(std::string_view name) {
  if (name.ends_with(".pub")) return false;
  std::string_view stem = name.substr(0, name.find('.', 1));
  if (stem.ends_with("_sk")) stem.remove_suffix(3);
  return std::any_of(kKeyAlgorithms.begin(), kKeyAlgorithms.end(), [&](std::string_view algorithm) {
    if (!stem.ends_with(algorithm) || stem.size() == algorithm.size()) return false;
    const char before = stem[stem.size() - algorithm.size() - 1];
    return before == '_' || before == '-';
  });
}

// A file name (lower case) of the credential families.
bool credential_name(std::string_view name) {
  // The engine's login token and its copies (".credentials.json.bak"), git's store (".git-credentials") and the
  // cloud tools' "credentials" files.
  if (name.find("credential") != std::string_view::npos) return true;
  // Environment files: ".env", ".env.local", ".envrc".
  if (name.starts_with(".env")) return true;
  if (any_of_texts(kSecretNames, name)) return true;
  std::size_t dot = name.find('.', 1);
  while (dot != std::string_view::npos) {
    const std::size_t next = name.find('.', dot + 1);
    if (any_of_texts(kSecretParts, name.substr(dot + 1, next - dot - 1))) return true;
    dot = next;
  }
  return ssh_key_name(name);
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
  if (credential_name(text::to_ascii_lower(parts.back().native()))) return true;
  return std::any_of(parts.begin(), parts.end(),
                     [](const fs::path& part) { return any_of_texts(kSecretFolders, text::to_ascii_lower(part.native())); });
}

bool leads_to_credential(const fs::path& path) {
  if (is_credential(path)) return true;
  std::error_code ec;
  const fs::path target = fs::canonical(path, ec);
  return !ec && is_credential(target);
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
