#pragma once
// Looks a program up the way a shell would, without running a shell.
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "support/core/settings.hpp"

namespace tavrel {

// A name containing "/" is taken as a path and checked as it is. Otherwise each folder of PATH in order
// (empty entries skipped), then each of `extra_dirs`, is tried for a regular file with that name that this
// process may execute; the first one found is the result. None when nothing matches.
std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                     std::span<const std::filesystem::path> extra_dirs = {},
                                                     const settings::EnvLookup& env = settings::process_env);

// The file this process runs from (the target of /proc/self/exe); none when it cannot be read.
std::optional<std::filesystem::path> own_executable();

}  // namespace tavrel
