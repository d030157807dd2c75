#pragma once
// Which files the context file view may show: the allowed roots, the credential files it never shows, and the
// resolution of a requested path. Every check runs on resolved paths, and once more on the path of the opened
// descriptor, so a link cannot lead out of the roots.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "adapters/context/settings.hpp"

namespace tavrel::adapters::context {

// The user's `.claude` folder, the user's `.claude.json` and the work folder when there is one; each in its
// canonical form when that can be resolved, as written otherwise.
std::vector<std::filesystem::path> allowed_roots(const ContextSettings& settings);

// True when the path equals a root or lies inside one, compared component by component (a root folder admits
// what lies inside it, not a neighbour whose name merely begins with the root's name).
bool is_allowed(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);

// True for a file that holds a credential and is never shown or listed, matched by family rather than by single
// names: any name holding "credential" (the engine's login token and its copies, git's store, the cloud tools'
// files); environment files (".env", ".env.*", ".envrc"); netrc (".netrc", "_netrc") and the token-keeping tool
// settings (".npmrc", ".pypirc", ".pgpass", ".my.cnf", ".dockercfg", ".htpasswd", ".yarnrc.yml"); a key,
// certificate store or environment part anywhere after the name's first dot (".pem", ".key", ".p12", ".pfx",
// ".jks", ".keystore", ".ppk", ".env": "server.key.txt" too); SSH keys ("id_rsa", "id_ed25519_sk",
// "deploy_ecdsa", "id_rsa.old"; not the ".pub" half); and anything under a ".ssh", ".gnupg", ".aws", ".git",
// ".docker" or ".kube" folder. Names compare without regard to ASCII letter case.
bool is_credential(const std::filesystem::path& path);

// True when the path is a credential file by its own name or through its links (what it resolves to is one): a
// credential file is never listed, whatever name leads to it.
bool leads_to_credential(const std::filesystem::path& path);

// is_allowed and not is_credential: the one test every path to be shown passes.
bool may_show(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);

// The requested path in the form it is judged in: its canonical form; when that cannot be resolved (a missing
// file), its weakly canonical form (the part that exists resolved, the rest normalised). Nothing for a path that
// holds a NUL, or that cannot be resolved and holds a ".." component.
std::optional<std::filesystem::path> resolve_request(std::string_view requested);

// The path an open descriptor refers to, as the kernel reports it; nothing when it cannot be read.
std::optional<std::filesystem::path> descriptor_path(int fd);

}  // namespace tavrel::adapters::context
