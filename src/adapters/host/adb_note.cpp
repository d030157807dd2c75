#include "adapters/host/adb_note.hpp"

#include <fstream>
#include <sstream>

#include "support/core/atomic_file.hpp"

namespace tavrel::adapters::host {

std::string note_text(const AdbDoor& door) { return json::to_pretty_text(door); }

Result<void> write_note(const std::filesystem::path& path, const AdbDoor& door) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  return write_file_atomic(path, tmp, note_text(door), 0644);
}

ReadNote read_note(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return NoNote{};
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return NoNote{};
  auto door = json::from_json_text<AdbDoor>(buf.str());
  if (!door) return BadNote{door.error().text()};
  return std::move(*door);
}

}  // namespace tavrel::adapters::host
