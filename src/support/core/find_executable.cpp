#include "support/core/find_executable.hpp"

#include <string>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel {
namespace {

// A regular file (links followed) that this process may execute.
bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                     std::span<const std::filesystem::path> extra_dirs,
                                                     const settings::EnvLookup& env) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path p{std::string(name)};
    if (is_executable_file(p)) return p;
    return std::nullopt;
  }
  if (name == "." || name == "..") return std::nullopt;
  if (auto path = env("PATH")) {
    std::string_view rest = *path;
    while (true) {
      const auto colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      // An empty entry would mean the current folder; a program is never picked up from there by accident.
      if (!dir.empty()) {
        std::filesystem::path candidate = std::filesystem::path(std::string(dir)) / std::string(name);
        if (is_executable_file(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const auto& dir : extra_dirs) {
    std::filesystem::path candidate = dir / std::string(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace tavrel
