#include "support/core/settings.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "support/core/text.hpp"

namespace tavrel::settings {
namespace {

constexpr std::string_view current_prefix = "TAVREL_";
constexpr std::string_view earlier_prefix = "CORVESSA_";

// The raw value when present and valid UTF-8.
std::optional<std::string> read_valid(const EnvLookup& env, const std::string& name) {
  auto v = env(name);
  if (!v || !text::valid_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> read_trimmed(const EnvLookup& env, const std::string& name) {
  auto v = read_valid(env, name);
  if (!v) return std::nullopt;
  std::string_view t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Metadata readable (links followed); any error counts as absence.
bool entry_exists(const std::filesystem::path& p) {
  std::error_code ec;
  (void)std::filesystem::status(p, ec);
  return !ec;
}

}  // namespace

std::optional<std::string> process_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_var(std::string_view name, const EnvLookup& env) {
  if (auto v = read_trimmed(env, std::string(name))) return v;
  if (auto earlier = legacy_env_name(name)) return read_trimmed(env, *earlier);
  return std::nullopt;
}

std::optional<std::string> legacy_env_name(std::string_view name) {
  if (!name.starts_with(current_prefix)) return std::nullopt;
  std::string out(earlier_prefix);
  out += name.substr(current_prefix.size());
  return out;
}

std::filesystem::path home_dir(const EnvLookup& env) {
  if (auto h = read_valid(env, "HOME")) return std::filesystem::path(*h);
  if (auto h = read_valid(env, "USERPROFILE")) return std::filesystem::path(*h);
  return std::filesystem::path(".");
}

std::filesystem::path data_dir(const EnvLookup& env) {
  if (auto d = env_var("TAVREL_DATA_DIR", env)) return std::filesystem::path(*d);
  const std::filesystem::path home = home_dir(env);
  std::filesystem::path current = home / ".tavrel";
  if (entry_exists(current)) return current;
  std::filesystem::path earlier = home / ".corvessa";
  if (entry_exists(earlier)) return earlier;
  return current;
}

std::optional<std::string> optional_setting(std::string value) {
  if (text::iequals_ascii(value, "off") || text::iequals_ascii(value, "none")) return std::nullopt;
  return value;
}

std::string normalize_path_key(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '\\') c = '/';
  if (out.size() >= 2 && out[1] == ':') out = text::to_lower(out);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::optional<std::string> upload_too_large_text(std::uint64_t size, std::uint64_t limit) {
  if (size <= limit) return std::nullopt;
  constexpr std::uint64_t mib = 1'048'576;
  char size_mb[64];
  std::snprintf(size_mb, sizeof size_mb, "%.1f", static_cast<double>(size) / static_cast<double>(mib));
  std::string out = "파일이 너무 커요(";
  out += size_mb;
  out += "MB). ";
  out += std::to_string(limit / mib);
  out += "MB 까지 올릴 수 있어요.";
  return out;
}

std::optional<std::string> upload_too_large_text(std::uint64_t size) {
  return upload_too_large_text(size, upload_limit_bytes);
}

}  // namespace tavrel::settings
