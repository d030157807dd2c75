#include "domain/fleet/access.hpp"

#include <algorithm>
#include <array>

#include "support/core/crypto.hpp"

namespace tavrel::domain::fleet_access {
namespace {

constexpr std::array<std::string_view, 4> kViewClusters = {"sim.list", "emu.list", "voice.ls", "perm.check"};
constexpr std::array<std::string_view, 26> kOperateClusters = {
    "gpu.info",  "app.list",  "emu.shot",  "file.list",  "screen.shot", "window.list",
    "notify",    "job.log",   "ui.tree",   "emu.tap",   "emu.key",   "job.list",   "log.tail",
    "sys.info",  "clip.get",  "sim.shot",  "emu.type",  "proc.list", "file.stat",  "gpio.read",
    "emu.swipe", "voice.say", "sys.health", "sim.launch", "sim.openurl", "screen.state"};
constexpr std::array<std::string_view, 15> kManageClusters = {
    "emu.stop",
    "open",     "clip.set",   "app.stop", "sim.boot",     "voice.rm",    "gpio.write",  "matter.cmd",
    "net.wol",  "perm.request", "sim.shutdown", "sim.install", "emu.start", "voice.clone", "voice.stt"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::string_view verb_word(Verb verb) {
  switch (verb) {
    case Verb::read: return "read";
    case Verb::write: return "write";
    case Verb::invoke: return "invoke";
    case Verb::subscribe: return "subscribe";
  }
  return "read";
}

std::optional<Verb> parse_verb(std::string_view word) {
  for (Verb v : {Verb::read, Verb::write, Verb::invoke, Verb::subscribe}) {
    if (verb_word(v) == word) return v;
  }
  return std::nullopt;
}

std::string_view privilege_word(Privilege privilege) {
  switch (privilege) {
    case Privilege::view: return "view";
    case Privilege::operate: return "operate";
    case Privilege::manage: return "manage";
    case Privilege::administer: return "administer";
  }
  return "view";
}

std::optional<Privilege> parse_privilege(std::string_view word) {
  for (Privilege p : {Privilege::view, Privilege::operate, Privilege::manage, Privilege::administer}) {
    if (privilege_word(p) == word) return p;
  }
  return std::nullopt;
}

Privilege required_privilege(Verb verb, std::optional<std::string_view> cluster, std::uint32_t endpoint) {
  if (verb == Verb::read || verb == Verb::subscribe) return Privilege::view;
  if (verb == Verb::write) return Privilege::manage;
  if (endpoint != 0) return Privilege::manage;
  if (!cluster) return Privilege::administer;
  std::string_view name = *cluster;
  if (listed(kViewClusters, name)) return Privilege::view;
  if (listed(kOperateClusters, name)) return Privilege::operate;
  if (listed(kManageClusters, name) || name.substr(0, 6) == "input.") return Privilege::manage;
  return Privilege::administer;
}

bool grant_allows(const Grant& grant, Privilege needed, std::string_view node) {
  if (grant.privilege < needed) return false;
  return std::any_of(grant.nodes.begin(), grant.nodes.end(),
                     [&](const std::string& n) { return n == "*" || n == node; });
}

std::string view_token(std::string_view hub_token, std::string_view label) {
  return crypto::hex_lower(crypto::hmac_sha256(hub_token, label));
}

bool valid_node_name(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), name_char);
}

bool valid_label_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return name_char(c) || c == '.'; });
}

// A character is counted by its lead byte alone. text::next_char reads the same on well-formed text but splits an
// ill-formed sequence into several U+FFFD, which would change the count of such a value.
bool label_value_ok(std::string_view value) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < value.size();) {
    const auto lead = static_cast<unsigned char>(value[i]);
    const std::size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (lead < 0x20 || lead == 0x7F || lead == '=') return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (lead == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) < 0xA0) return false;
    if (++count > 128) return false;
    i += width;
  }
  return true;
}

std::optional<std::string> parse_os(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  for (char c : word) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  if (out.size() > 64) return std::nullopt;
  if (!std::all_of(out.begin(), out.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return std::nullopt;
  return out;
}

}  // namespace tavrel::domain::fleet_access
