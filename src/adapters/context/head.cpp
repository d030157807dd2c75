#include "adapters/context/head.hpp"

#include <array>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/core/text.hpp"

namespace tavrel::adapters::fs_context {
namespace {

constexpr std::string_view kFence = "---";
constexpr std::string_view kEllipsis = "…";

// Calls fn with each line of the text (split at line feeds, the feeds left out) until fn returns true.
template <class F>
void each_line(std::string_view text, F&& fn) {
  for (;;) {
    auto end = text.find('\n');
    if (fn(text.substr(0, end))) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

std::string_view trim_matches(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

}  // namespace

FileHead read_file_head(const std::filesystem::path& path) {
  // Non-blocking, so that opening a FIFO never waits for a writer; only regular files are read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A file that exists but cannot be opened (no read right) still has a size.
    FileHead out;
    if (errno != ENOENT && errno != ENOTDIR) out.size = size_of(path);
    return out;
  }
  FileHead out = read_file_head(fd);
  ::close(fd);
  return out;
}

FileHead read_file_head(int fd) {
  FileHead out;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    out.size = static_cast<std::uint64_t>(st.st_size);
    if (S_ISREG(st.st_mode)) {
      std::array<char, kHeadBytes> buf;
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) out.head = text::to_valid_utf8(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
  }
  return out;
}

std::optional<std::string> read_head(const std::filesystem::path& path) { return read_file_head(path).head; }

std::vector<std::filesystem::directory_entry> list_entries(const std::filesystem::path& folder, std::size_t max) {
  std::vector<std::filesystem::directory_entry> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator() && out.size() < max; it.increment(ec)) {
    out.push_back(*it);
  }
  return out;
}

std::vector<std::filesystem::path> list_folder(const std::filesystem::path& folder, std::size_t max) {
  std::vector<std::filesystem::path> out;
  for (auto& entry : list_entries(folder, max)) out.push_back(entry.path());
  return out;
}

std::optional<std::uint64_t> size_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

FrontMatter front_matter(std::string_view text) {
  FrontMatter out;
  bool first = true;
  bool open = false;
  each_line(text, [&](std::string_view line) {
    if (first) {
      first = false;
      open = text::trim(line) == kFence;
      return !open;
    }
    line = text::trim_end(line);
    if (text::trim(line) == kFence) return true;
    if (auto name = front_matter_value(line, "name")) {
      out.name = std::move(name);
    } else if (auto description = front_matter_value(line, "description")) {
      out.description = std::move(description);
    }
    return false;
  });
  return out;
}

std::optional<std::string> front_matter_value(std::string_view line, std::string_view key) {
  if (!line.starts_with(key)) return std::nullopt;
  std::string_view rest = text::trim_start(line.substr(key.size()));
  if (!rest.starts_with(':')) return std::nullopt;
  std::string_view value = text::trim(rest.substr(1));
  value = trim_matches(value, '"');
  value = trim_matches(value, '\'');
  value = text::trim(value);
  if (value.empty() || value == "|" || value == ">" || value == ">-") return std::nullopt;
  return cut_chars(value, kDescriptionChars);
}

std::optional<std::string> first_line(std::string_view text) {
  std::optional<std::string> out;
  each_line(text, [&](std::string_view line) {
    while (line.starts_with('#')) line.remove_prefix(1);
    line = text::trim(line);
    if (line.empty() || line == kFence) return false;
    out = cut_chars(line, kFirstLineChars);
    return true;
  });
  return out;
}

std::string cut_chars(std::string_view text, std::size_t n) {
  if (text::char_count(text) <= n) return std::string(text);
  if (n == 0) return {};
  std::string out(text::take_chars(text, n - 1));
  out += kEllipsis;
  return out;
}

std::string path_text(const std::filesystem::path& path) { return text::to_valid_utf8(path.native()); }

}  // namespace tavrel::adapters::fs_context
