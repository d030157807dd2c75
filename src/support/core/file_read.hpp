#pragma once
// Plain reads of small files that never throw: a whole file's bytes, and whether a path names a file.
#include <filesystem>
#include <optional>
#include <string>

namespace tavrel {

// Every byte of the file; none when it cannot be opened or the read fails.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// A regular file, links followed (not a folder); any error counts as "no".
bool names_regular_file(const std::filesystem::path& path);

}  // namespace tavrel
