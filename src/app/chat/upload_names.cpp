#include "app/chat/upload_names.hpp"

#include <string>

#include "support/core/text.hpp"
#include "support/core/uuid.hpp"

namespace tavrel::app {

namespace {

std::string_view after_last_separator(std::string_view name) {
  const auto pos = name.find_last_of("/\\");
  return pos == std::string_view::npos ? name : name.substr(pos + 1);
}

}  // namespace

std::string display_file_name(std::string_view name) {
  auto t = text::trim(after_last_separator(name));
  return t.empty() ? std::string("file") : std::string(t);
}

std::string stored_name_part(std::string_view name) {
  const auto base = after_last_separator(name);
  std::string out;
  std::size_t i = 0;
  while (i < base.size()) {
    const char32_t c = text::next_char(base, i);
    if (text::is_alphanumeric(c) || c == U'-' || c == U'.' || c == U'_') {
      text::append_utf8(out, c);
    } else {
      out += '_';
    }
  }
  const auto first = out.find_first_not_of('.');
  if (first == std::string::npos) return "file";
  const auto last = out.find_last_not_of('.');
  out = out.substr(first, last - first + 1);
  return out.empty() ? std::string("file") : out;
}

std::string upload_content_type(std::string_view name, std::string_view declared) {
  const auto d = text::trim(declared);
  if (!d.empty() && d != "application/octet-stream") return std::string(d);
  const auto dot = name.rfind('.');
  const std::string ext = text::to_ascii_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "heic") return "image/heic";
  if (ext == "pdf") return "application/pdf";
  if (ext == "json") return "application/json";
  if (ext == "txt" || ext == "md" || ext == "log") return "text/plain; charset=utf-8";
  if (ext == "mp4") return "video/mp4";
  if (ext == "zip") return "application/zip";
  return "application/octet-stream";
}

std::string fit_name_bytes(std::string name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return name;
  constexpr std::size_t kMaxExtensionBytes = 16;
  std::string extension;
  if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0 &&
                                        name.size() - dot <= kMaxExtensionBytes && name.size() - dot < max_bytes) {
    extension = name.substr(dot);
    name.resize(dot);
  }
  const std::size_t room = max_bytes - extension.size();
  // Whole characters only: cut before the first byte of the character that does not fit.
  std::size_t keep = 0;
  std::size_t i = 0;
  while (i < name.size()) {
    (void)text::next_char(name, i);
    if (i > room) break;
    keep = i;
  }
  name.resize(keep);
  return name + extension;
}

domain::Attachment attachment_for_upload(std::string_view file_name, std::string_view declared_type,
                                         std::uint64_t size) {
  domain::Attachment a;
  a.id = new_id();
  a.file_name = display_file_name(file_name);
  a.stored_name = a.id + "-" + fit_name_bytes(stored_name_part(file_name), kMaxFileNameBytes - a.id.size() - 1);
  a.content_type = upload_content_type(file_name, declared_type);
  a.size_bytes = size;
  return a;
}

}  // namespace tavrel::app
