#pragma once
// The attachment record of an upload: its display name, the safe name its body is stored under and the
// content type (the declared one, or one chosen by the extension).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "domain/attachments/attachment.hpp"

namespace tavrel::app {

// The part after the last "/" or "\", trimmed; "file" when nothing is left.
std::string display_file_name(std::string_view name);
// The part after the last "/" or "\" with every character other than a letter, digit, "-", "." or "_"
// replaced by "_", leading and trailing dots removed; "file" when nothing is left.
std::string stored_name_part(std::string_view name);
// The trimmed declared type, unless it is empty or "application/octet-stream": then by extension.
std::string upload_content_type(std::string_view name, std::string_view declared);
// The longest file name the file systems take, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;
// The name cut to at most `max_bytes` bytes at a character boundary, its extension (a last "." with at most 16
// bytes after it) kept when the rest can give way.
std::string fit_name_bytes(std::string name, std::size_t max_bytes);
// A new record with a fresh id for an upload of `size` bytes. The stored name fits kMaxFileNameBytes; the
// record keeps the whole display name.
domain::Attachment attachment_for_upload(std::string_view file_name, std::string_view declared_type,
                                         std::uint64_t size);

}  // namespace tavrel::app
