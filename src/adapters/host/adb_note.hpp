#pragma once
// The phone debugging port note, adb.json: one AdbDoor in two-space-indented JSON without a final line break.
// Each store replaces the whole file through a temporary sibling and a rename, so a reader never sees half a note.
#include <filesystem>
#include <string>
#include <variant>

#include "adapters/host/adb_records.hpp"
#include "support/core/result.hpp"

namespace tavrel::adapters::host {

inline constexpr std::string_view kPortZero = "port 가 0 입니다";
inline constexpr std::string_view kNoNoteFile = "adb 우체통이 설정되지 않았습니다";
inline constexpr std::string_view kNoNoteYet = "아직 쪽지가 없습니다";

// The file's bytes for a note.
std::string note_text(const AdbDoor& door);

// Replaces the note; the system's text on failure. Callers serialise writers.
Result<void> write_note(const std::filesystem::path& path, const AdbDoor& door);

struct NoNote {};          // the file cannot be read
struct BadNote {           // the file does not hold a note
  std::string text;        // the JSON reader's text
};
using ReadNote = std::variant<AdbDoor, NoNote, BadNote>;

ReadNote read_note(const std::filesystem::path& path);

}  // namespace tavrel::adapters::host
