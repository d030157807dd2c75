#pragma once
// Settings lookup and the data folder. The hub is configured only through environment variables; every
// TAVREL_ name is also read under its earlier CORVESSA_ name. Nothing here keeps state or fails: each call
// reads the environment (or the file system) at the moment it is made.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::settings {

// Where variables come from: the raw value of a variable, or none when it is not set. Tests pass a table.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> process_env(const std::string& name);

// The value of a setting, White_Space-trimmed; none when unset, blank or not valid UTF-8. A TAVREL_ name that
// gives nothing falls back to its CORVESSA_ name.
std::optional<std::string> env_var(std::string_view name, const EnvLookup& env = process_env);

// "CORVESSA_X" for "TAVREL_X" (case-sensitive prefix); none for any other name.
std::optional<std::string> legacy_env_name(std::string_view name);

// HOME, else USERPROFILE (each as written, an empty value included), else ".".
std::filesystem::path home_dir(const EnvLookup& env = process_env);

// TAVREL_DATA_DIR as written; else <home>/.tavrel, or <home>/.corvessa when only that one exists.
// Never creates the folder.
std::filesystem::path data_dir(const EnvLookup& env = process_env);

// None for "off" or "none" in any ASCII letter case; otherwise the value itself. Applied after a setting's
// default has been filled in, so "off" switches off a setting that has a default.
std::optional<std::string> optional_setting(std::string value);

// The key under which folder paths in different spellings compare: backslashes become "/", a text whose second
// byte is ":" is lower-cased (full Unicode), and every trailing "/" is removed.
std::string normalize_path_key(std::string_view path);

// The upload limit of a direct upload, in bytes (25 MB).
inline constexpr std::uint64_t upload_limit_bytes = 26'214'400;

// None when size <= limit; else the Korean user text naming the size (MB, one decimal) and the limit (whole MB).
std::optional<std::string> upload_too_large_text(std::uint64_t size, std::uint64_t limit);
std::optional<std::string> upload_too_large_text(std::uint64_t size);

}  // namespace tavrel::settings
