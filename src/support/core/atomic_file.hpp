#pragma once
// Whole-file rewrites that never leave a half-written file: the bytes go to a sibling temporary file, which is
// flushed to disk and then renamed over the target. A reader sees the old content or the new, nothing between.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "support/core/result.hpp"

namespace tavrel {

// The temporary sibling of a JSON state file: the extension replaced by "json.tmp", or added when the name
// has none ("x.json" -> "x.json.tmp", "deck.txt" -> "deck.json.tmp", "token" -> "token.json.tmp").
std::filesystem::path json_tmp_path(const std::filesystem::path& path);

// Tests: a step run inside a rewrite once its bytes are in the temporary file and before it is flushed and renamed,
// with the target path, so a test can make a write slow at its most fragile point. A component whose writes a test
// slows takes one from its owner (in its options or hooks) and passes it on. Empty (the default): nothing runs.
using FileWritePause = std::function<void(const std::filesystem::path& target)>;

// Writes `bytes` to `tmp`, flushes it to disk, renames it over `path` and flushes the folder entry. On any
// failure the temporary file is removed and `path` keeps its old content. The folder must exist. The new file
// gets `mode` (owner-only by default: state files often hold keys and tokens). A symbolic link at `tmp` is
// refused. Callers serialise writers of one file. `pause` runs between the write and the flush.
Result<void> write_file_atomic(const std::filesystem::path& path, const std::filesystem::path& tmp,
                               std::string_view bytes, mode_t mode = 0600, const FileWritePause& pause = {});

// The same through a sibling with a fresh random name, "<name>.<uuid>.tmp", created exclusively (never an
// existing file or link), for files that several writers may replace at once: each writer has its own temporary
// file, so no two writes mix and the last rename wins.
Result<void> write_file_unique_tmp(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// The same through json_tmp_path(path).
Result<void> write_json_state(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600,
                              const FileWritePause& pause = {});

// A failed rewrite's error as an answer carries it: the text with the system's reason and never the path, e.g.
// "파일을 저장하지 못했어요 (No space left on device)"; the detail (with the path) stays, for the log.
Error with_system_reason(const Error& write_failure);

}  // namespace tavrel
