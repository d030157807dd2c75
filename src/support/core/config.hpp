#pragma once
// Every start-up setting of the hub, read once from the environment and never changed afterwards.
// Settings that only one feature needs are read by that feature through settings::env_var instead.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/core/settings.hpp"

namespace tavrel {

struct Config {
  std::string bind = "127.0.0.1:8788";                 // listen address, host:port
  std::filesystem::path db_path;                        // <data>/chat.db
  std::optional<std::string> db_url;                    // PostgreSQL when present
  std::optional<std::string> db_owner;                  // user of the PostgreSQL migration connections
  std::filesystem::path blobs_dir;                      // <data>/blobs
  std::optional<std::string> token;                     // the hub token; never log it
  std::string engine = "claude";
  std::string claude_bin = "claude";
  std::optional<std::string> work_dir;                  // working folder of sessions and terminals
  std::optional<std::string> model;                     // default model of the engine
  std::optional<std::string> title_model = "haiku";     // none switches every side model off
  std::uint64_t link_title_timeout_secs = 6;            // seconds; 0 switches link titles off
  std::uint64_t title_timeout_ms = 20'000;
  std::uint64_t suggest_timeout_ms = 60'000;
  std::uint64_t recap_timeout_ms = 60'000;
  std::optional<std::filesystem::path> schedules;       // schedules file; none means no schedule runner
  std::string permission_mode = "bypassPermissions";
  std::uint64_t stall_ms = 0;                           // engine stall limit, ms
  std::uint64_t shutdown_grace_ms = 0;                  // how long shutdown waits for running answers, ms
  std::optional<std::string> compact_window = "200k";   // context window as written ("200k", "1m", ...)
  std::array<std::filesystem::path, 2> context_files;   // <data>/system.md, <data>/office.md
  std::optional<std::string> effort = "medium";
  std::uint8_t rollover_pct = 100;                      // percent, 0-255
  std::filesystem::path profile_file;                   // <data>/profile.json unless set
  std::filesystem::path adb_file;                       // <data>/adb.json
  std::filesystem::path fleet_audit_file;               // <data>/fleet-audit.jsonl
  std::filesystem::path fleet_state_file;               // <data>/fleet-state.json
  std::uint64_t reconcile_secs = 30;                    // seconds; 0 means no reconcile loop
  std::optional<std::filesystem::path> adb_keeper;      // kept only when it names an existing regular file
  std::optional<std::string> s3_bucket;                 // the upload relay exists only when present
  std::string s3_region = "ap-northeast-2";
  std::string s3_profile = "personal";
  std::filesystem::path aws_credentials_file;           // <home>/.aws/credentials unless set

  // Reads every setting; an absent or unparsable value takes its default. Never fails, logs nothing.
  static Config from_env(const settings::EnvLookup& env = settings::process_env);
};

// An unsigned decimal: ASCII digits with at most one leading "+"; none for anything else or above max.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max = UINT64_MAX);

// A token count such as "200k", "1M", " 128 K ", "42": trimmed, one optional k (x1000) or m (x1000000)
// suffix in any case, a signed decimal that must be above 0. None otherwise, and when the product overflows.
std::optional<std::uint64_t> parse_token_count(std::string_view text);

}  // namespace tavrel
