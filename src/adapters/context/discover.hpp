#pragma once
// Finds the context files the `claude` engine takes in at one scope: the work folder ("project") or the user's
// own `.claude` folder ("user"). Reads the file system on every call, keeps nothing, changes nothing, never fails.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "adapters/context/items.hpp"

namespace tavrel::adapters::context {

// At most this many readable entries of a skills, agents or commands folder are looked at.
inline constexpr std::size_t kMaxListed = 200;

enum class Scope { project, user };

// The group of one scope. `folder` is the work folder (project) or the user's `.claude` folder (user); `home`
// is the home folder, whose `.claude.json` is the user scope's MCP file. Rules, settings and MCP files always
// give an entry, present or missing; skills, agents and commands only what their folders hold, never one that is
// a credential file by its name or its links. A file's text is read only where the file view would show it
// (open_shown with `roots`, the view's roots): an entry the view refuses keeps its name, path and size, no text.
Group discover(const std::filesystem::path& home, std::string key, std::string title,
               const std::filesystem::path& folder, Scope scope, const std::vector<std::filesystem::path>& roots);

// The entry of one file: titled with its name, sized, described by its front matter's description or its
// first meaningful line where the view would show the file; missing when its metadata cannot be read.
Item file_item(const std::filesystem::path& path, Kind kind, When when,
               const std::vector<std::filesystem::path>& roots);

// The entry of one skill folder, from its "SKILL.md" (titled with the front matter's name where the view would
// show the file, else the folder's name); nothing when the folder holds no "SKILL.md" whose metadata can be read,
// or when that file is a credential file by its name or its links.
std::optional<Item> skill_item(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& roots);

}  // namespace tavrel::adapters::context
