#pragma once
// Workspaces: the list rules every reader and writer of the stored list shares, the default list and the
// preference key of a workspace's chip set.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::domain {

struct Workspace {
  std::string id;
  std::string name;
  bool operator==(const Workspace&) const = default;
};

namespace workspace {

inline constexpr std::size_t max_workspaces = 20;
inline constexpr std::size_t max_id_bytes = 40;
inline constexpr std::size_t max_name_chars = 30;
inline constexpr std::string_view default_id = "default";

// One entry: id "default", name "기본".
std::vector<Workspace> default_list();

// The list with each name trimmed, or the first broken rule's user text: 1 to 20 entries, "default" first,
// ids of 1 to 40 bytes of A-Z a-z 0-9 - _, names of 1 to 30 characters once trimmed, no id or trimmed name twice.
std::expected<std::vector<Workspace>, std::string> validate_list(const std::vector<Workspace>& list);

// The stored list when it reads and keeps the rules; the default list otherwise (or when nothing is stored).
std::vector<Workspace> parse_list(const std::optional<std::string>& stored);

// "macros" for the workspace "default", "macros@<id>" for any other.
std::string chip_set_key(std::string_view id);

}  // namespace workspace
}  // namespace tavrel::domain
