#pragma once
// The read-only view of one context file: its text (capped) and the text files beside it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/context/settings.hpp"
#include "support/core/result.hpp"

namespace tavrel::adapters::context {

// Most bytes of a file that are shown.
inline constexpr std::uint64_t kViewLimit = 262'144;
// Most siblings listed, and most entries of the parent folder looked at for them.
inline constexpr std::size_t kMaxSiblings = 40;
inline constexpr std::size_t kMaxSiblingScan = 200;

inline constexpr std::string_view kNotHere = "여기서는 열 수 없는 경로예요";
inline constexpr std::string_view kNotAFile = "파일이 아니라서 열 수 없어요";
inline constexpr std::string_view kNotText = "글자가 아닌 파일이라 열 수 없어요";

// An open descriptor, closed when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor();
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A path opened where the view may show it.
struct ShownPath {
  std::filesystem::path path;  // resolved
  Descriptor fd;
};

// The one rule of what may be read to be shown, for the view and for the context report alike: the requested path
// resolved (links and ".."), inside one of the roots and no credential file, opened without following a link at
// its end, and the opened descriptor's own path judged once more (so a link swapped in after the check leads
// nowhere). Refusals are `forbidden` errors: kNotHere for a path that may not be shown, kNotAFile for something
// that cannot be opened because it is no file (a socket), else the operating system's text. Never blocks on a FIFO.
Result<ShownPath> open_shown(std::string_view requested, const std::vector<std::filesystem::path>& roots);

struct OpenedFile {
  std::filesystem::path path;  // resolved
  std::string text;            // the first kViewLimit bytes, decoded
  bool truncated = false;      // the file held more than kViewLimit bytes
  std::uint64_t size = 0;      // bytes, from the file's metadata
};

struct Sibling {
  std::string path;  // path text
  std::uint64_t bytes = 0;
  bool operator==(const Sibling&) const = default;
};

// Opens a requested path for viewing (open_shown with the roots of the settings). Refusals are `forbidden` errors
// with the Korean text (kNotHere for a path outside the roots or a credential file, kNotAFile, kNotText) or the
// operating system's text for a file that cannot be opened or read. Never blocks on a FIFO.
Result<OpenedFile> open_file(const ContextSettings& settings, std::string_view requested);

// Up to kMaxSiblings regular text files beside the path (never the path itself, never a credential file), each
// of which resolves (through its links) inside one of the roots to a path that may be shown, sorted by path text
// then size. A folder that cannot be listed gives none.
std::vector<Sibling> siblings(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);

// True for the extensions "md", "sh", "py", "js", "ts", "rs", "kt", "txt", "yml", "json", "toml", "yaml"
// (exact case).
bool is_text_name(const std::filesystem::path& path);

}  // namespace tavrel::adapters::context
