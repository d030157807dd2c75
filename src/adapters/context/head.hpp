#pragma once
// Reading context files: folder listings, sizes, the head of a file and what is read from it (the front
// matter's name and description, the first meaningful line), and the character cut that keeps descriptions to
// one line.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::adapters::fs_context {

// How much of a file is read to describe it (bytes, one read).
inline constexpr std::size_t kHeadBytes = 4096;
// Longest description taken from a front matter or a skill (characters).
inline constexpr std::size_t kDescriptionChars = 160;
// Longest first line used as a description (characters).
inline constexpr std::size_t kFirstLineChars = 120;

// The first bytes of a regular file (one read of at most kHeadBytes), decoded as UTF-8 with every invalid
// sequence, a character cut at the end included, replaced by U+FFFD. Nothing when the file cannot be opened or
// read, or is not a regular file (a FIFO or a device is never read, so it cannot stall the caller).
std::optional<std::string> read_head(const std::filesystem::path& path);

// What describing a file needs of it, read with one open: its size (links followed; nothing when its metadata
// cannot be read) and, for a regular file that could be opened, its head as read_head gives it.
struct FileHead {
  std::optional<std::uint64_t> size;
  std::optional<std::string> head;
};
FileHead read_file_head(const std::filesystem::path& path);
// The same of a file already open for reading (the descriptor stays open).
FileHead read_file_head(int fd);

// The first `max` readable entries of a folder, in the file system's order. A folder that cannot be listed
// gives none; a listing that fails part-way ends there.
std::vector<std::filesystem::path> list_folder(const std::filesystem::path& folder, std::size_t max);

// The same as entries, which keep the type the listing gave (so that asking whether an entry is a folder
// costs no further call for anything but a link).
std::vector<std::filesystem::directory_entry> list_entries(const std::filesystem::path& folder, std::size_t max);

// The size of a file in bytes, links followed; nothing when its metadata cannot be read.
std::optional<std::uint64_t> size_of(const std::filesystem::path& path);

struct FrontMatter {
  std::optional<std::string> name;
  std::optional<std::string> description;
  bool operator==(const FrontMatter&) const = default;
};

// The name and description of a "---" block at the head of a text; the last line of each key wins. Block
// values ("|", ">", ">-") are not read.
FrontMatter front_matter(std::string_view text);

// The value of `key: value` on one front-matter line: the key at the very start (case-sensitive), blanks
// allowed before the colon, the value trimmed and unquoted, cut to kDescriptionChars. Nothing for an empty
// value or a block marker.
std::optional<std::string> front_matter_value(std::string_view line, std::string_view key);

// The first line that, without its leading "#" marks and trimmed, is neither empty nor "---"; cut to
// kFirstLineChars.
std::optional<std::string> first_line(std::string_view text);

// The text when it has at most n characters; else its first n-1 characters and "…" (n characters in all).
std::string cut_chars(std::string_view text, std::size_t n);

// A path as text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace tavrel::adapters::fs_context
