#pragma once
// Plain reads of small files that never throw: a whole file's bytes, and whether a path names a file.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace tavrel {

// Every byte of the file; none when it cannot be opened or the read fails.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Every byte of the file, read into a buffer sized from the file's length; none when the file does not exist
// (the path or a folder on it missing); the system's error when it exists and cannot be read.
std::expected<std::optional<std::string>, std::error_code> read_file_if_present(const std::filesystem::path& path);

// A regular file, links followed (not a folder); any error counts as "no".
bool names_regular_file(const std::filesystem::path& path);

}  // namespace tavrel
