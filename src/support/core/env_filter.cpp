#include "support/core/env_filter.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace tavrel::settings {
namespace {

// Parts that mark a name as carrying a secret or a hub setting; checked before the allow list.
constexpr std::array<std::string_view, 11> denied_parts{
    "TOKEN", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL", "API_KEY",
    "PRIVATE", "TAVREL", "TUNNEL", "AWS_", "ANTHROPIC",
};

// Ordinary names a shell or a program needs to run (POSIX and Windows spellings), upper-cased.
constexpr std::array<std::string_view, 41> allowed_names{
    "HOME", "USER", "LOGNAME", "PATH", "SHELL", "LANG", "TMPDIR", "TZ", "EDITOR", "VISUAL", "PAGER",
    "SSH_AUTH_SOCK", "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "SYSTEMROOT", "WINDIR",
    "USERPROFILE", "APPDATA", "LOCALAPPDATA", "PROGRAMDATA", "PROGRAMFILES", "PROGRAMFILES(X86)",
    "PROGRAMW6432", "COMMONPROGRAMFILES", "PATHEXT", "COMSPEC", "TEMP", "TMP", "HOMEDRIVE", "HOMEPATH",
    "USERNAME", "USERDOMAIN", "COMPUTERNAME", "OS", "NUMBER_OF_PROCESSORS", "PROCESSOR_ARCHITECTURE",
    "PSMODULEPATH", "PUBLIC", "ALLUSERSPROFILE", "SYSTEMDRIVE",
};

constexpr std::array<std::string_view, 2> allowed_prefixes{"LC_", "XDG_"};

// ASCII upper-casing only: other bytes (all of a non-ASCII character) stay as they are.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

bool is_safe_env_name(std::string_view name) {
  const std::string upper = ascii_upper(name);
  const std::string_view u = upper;
  if (std::ranges::any_of(denied_parts, [&](std::string_view part) { return u.find(part) != u.npos; })) {
    return false;
  }
  if (std::ranges::find(allowed_names, u) != allowed_names.end()) return true;
  return std::ranges::any_of(allowed_prefixes, [&](std::string_view p) { return u.starts_with(p); });
}

}  // namespace tavrel::settings
