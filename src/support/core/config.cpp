#include "support/core/config.hpp"

#include <charconv>
#include <system_error>

#include "support/core/file_read.hpp"
#include "support/core/text.hpp"

namespace tavrel {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (!all_digits(text)) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || v > max) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> parse_token_count(std::string_view text) {
  std::string s = text::to_ascii_lower(text::trim(text));
  std::uint64_t multiplier = 1;
  if (s.ends_with('k')) {
    multiplier = 1'000;
    s.pop_back();
  } else if (s.ends_with('m')) {
    multiplier = 1'000'000;
    s.pop_back();
  }
  std::string_view rest = text::trim(s);
  bool negative = false;
  if (rest.starts_with('+')) {
    rest.remove_prefix(1);
  } else if (rest.starts_with('-')) {
    negative = true;
    rest.remove_prefix(1);
  }
  if (!all_digits(rest)) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec != std::errc{} || end != rest.data() + rest.size()) return std::nullopt;
  if (negative || v <= 0) return std::nullopt;
  std::uint64_t n = static_cast<std::uint64_t>(v);
  if (n > UINT64_MAX / multiplier) return std::nullopt;
  return n * multiplier;
}

Config Config::from_env(const settings::EnvLookup& env) {
  using settings::env_var;
  using settings::optional_setting;
  const std::filesystem::path home = settings::home_dir(env);
  const std::filesystem::path data = settings::data_dir(env);

  auto text_or = [&](std::string_view name, std::string fallback) {
    auto v = env_var(name, env);
    return v ? std::move(*v) : std::move(fallback);
  };
  auto number_or = [&](std::string_view name, std::uint64_t fallback) {
    auto v = env_var(name, env);
    if (!v) return fallback;
    return parse_unsigned(*v).value_or(fallback);
  };
  auto switchable = [&](std::string_view name, std::string fallback) {
    return optional_setting(text_or(name, std::move(fallback)));
  };

  Config c;
  c.bind = text_or("TAVREL_BIND", c.bind);
  c.db_path = data / "chat.db";
  c.db_url = env_var("TAVREL_DB_URL", env);
  c.db_owner = env_var("TAVREL_DB_OWNER", env);
  c.blobs_dir = data / "blobs";
  c.token = env_var("TAVREL_TOKEN", env);
  c.engine = text_or("TAVREL_ENGINE", c.engine);
  c.claude_bin = text_or("TAVREL_CLAUDE_BIN", c.claude_bin);
  c.work_dir = env_var("TAVREL_WORK_DIR", env);
  c.model = env_var("TAVREL_MODEL", env);
  c.title_model = switchable("TAVREL_TITLE_MODEL", "haiku");
  c.link_title_timeout_secs = number_or("TAVREL_LINK_TITLE_TIMEOUT_SECONDS", c.link_title_timeout_secs);
  c.title_timeout_ms = number_or("TAVREL_TITLE_TIMEOUT_MS", c.title_timeout_ms);
  c.suggest_timeout_ms = number_or("TAVREL_SUGGEST_TIMEOUT_MS", c.suggest_timeout_ms);
  c.recap_timeout_ms = number_or("TAVREL_RECAP_TIMEOUT_MS", c.recap_timeout_ms);
  // An empty value names no file: it only switches card collection on (read by the cards worker).
  if (auto v = env_var("TAVREL_SCHEDULES", env); v && !v->empty()) c.schedules = std::filesystem::path(*v);
  c.permission_mode = text_or("TAVREL_PERMISSION_MODE", c.permission_mode);
  c.stall_ms = number_or("TAVREL_STALL_MS", c.stall_ms);
  c.shutdown_grace_ms = number_or("TAVREL_SHUTDOWN_GRACE_MS", c.shutdown_grace_ms);
  c.compact_window = switchable("TAVREL_COMPACT_WINDOW", "200k");
  c.context_files = {data / "system.md", data / "office.md"};
  c.effort = switchable("TAVREL_EFFORT", "medium");
  if (auto v = env_var("TAVREL_ROLLOVER_PCT", env))
    if (auto n = parse_unsigned(*v, 255)) c.rollover_pct = static_cast<std::uint8_t>(*n);
  if (auto v = env_var("TAVREL_PROFILE", env))
    c.profile_file = std::filesystem::path(*v);
  else
    c.profile_file = data / "profile.json";
  c.adb_file = data / "adb.json";
  c.fleet_audit_file = data / "fleet-audit.jsonl";
  c.fleet_state_file = data / "fleet-state.json";
  c.reconcile_secs = number_or("TAVREL_RECONCILE_SECS", c.reconcile_secs);
  if (auto v = env_var("TAVREL_ADB_KEEPER", env))
    if (std::filesystem::path p(*v); names_regular_file(p)) c.adb_keeper = std::move(p);
  if (auto v = env_var("TAVREL_S3_BUCKET", env)) c.s3_bucket = optional_setting(std::move(*v));
  c.s3_region = text_or("TAVREL_S3_REGION", c.s3_region);
  c.s3_profile = text_or("TAVREL_S3_PROFILE", c.s3_profile);
  if (auto v = env_var("AWS_SHARED_CREDENTIALS_FILE", env))
    c.aws_credentials_file = std::filesystem::path(*v);
  else
    c.aws_credentials_file = home / ".aws" / "credentials";
  return c;
}

}  // namespace tavrel
