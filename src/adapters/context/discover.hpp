#pragma once
// Finds the context files the `claude` engine takes in at one scope: the work folder ("project") or the user's
// own `.claude` folder ("user"). Reads the file system on every call, keeps nothing, changes nothing, never fails.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "adapters/context/items.hpp"

namespace tavrel::adapters::context {

// At most this many readable entries of a skills, agents or commands folder are looked at.
inline constexpr std::size_t kMaxListed = 200;

enum class Scope { project, user };

// The group of one scope. `folder` is the work folder (project) or the user's `.claude` folder (user); `home`
// is the home folder, whose `.claude.json` is the user scope's MCP file. Rules, settings and MCP files always
// give an entry, present or missing; skills, agents and commands only what their folders hold.
Group discover(const std::filesystem::path& home, std::string key, std::string title,
               const std::filesystem::path& folder, Scope scope);

// The entry of one file: titled with its name, sized, described by its front matter's description or its
// first meaningful line; missing when its metadata cannot be read.
Item file_item(const std::filesystem::path& path, Kind kind, When when);

// The entry of one skill folder, from its "SKILL.md" (titled with the front matter's name, else the folder's
// name); nothing when the folder holds no readable "SKILL.md".
std::optional<Item> skill_item(const std::filesystem::path& folder);

}  // namespace tavrel::adapters::context
