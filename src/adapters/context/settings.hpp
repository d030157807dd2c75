#pragma once
// What the context report and the file view know of the hub's start-up: built once by the assembly and shared
// read-only by both handlers.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tavrel::adapters::context {

struct ContextSettings {
  std::string engine = "claude";                        // TAVREL_ENGINE as configured
  std::string claude_bin = "claude";                    // TAVREL_CLAUDE_BIN
  std::string permission_mode = "bypassPermissions";    // TAVREL_PERMISSION_MODE
  std::optional<std::string> work_dir_text;             // TAVREL_WORK_DIR as written
  std::optional<std::string> model;                     // TAVREL_MODEL
  std::optional<std::string> side_model = "haiku";      // TAVREL_TITLE_MODEL; none when switched off
  std::uint64_t stall_ms = 0;                           // TAVREL_STALL_MS; 0 is off
  std::filesystem::path home;                           // the user's home folder
  std::optional<std::filesystem::path> work_dir;        // the work folder text as a path
};

}  // namespace tavrel::adapters::context
