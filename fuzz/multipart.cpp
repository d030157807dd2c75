// The multipart form reader of uploads: the first line is the Content-Type header, the rest the body. Each part's
// file name and declared type go on as the upload route hands them to the attachment record (app/chat/
// upload_names.hpp) and as its download presents them (adapters/http/download.hpp): the stored name is one file
// name of at most 255 bytes with no separator in it, and every download header is a plain visible-ASCII value, a
// type a browser would run sent as an attachment under a sandbox.
#include <cstdint>
#include <string>
#include <string_view>

#include "adapters/http/download.hpp"
#include "adapters/http/multipart_form.hpp"
#include "app/chat/upload_names.hpp"
#include "quiet_log.hpp"

namespace {

using namespace tavrel;
using namespace tavrel::adapters;

// Visible ASCII, spaces and tabs.
bool visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c >= 0x7f) return false;
  }
  return true;
}

void upload(const multipart::PartHead& head, std::size_t size) {
  const domain::Attachment a =
      app::attachment_for_upload(head.file_name.value_or("file"), head.content_type.value_or(""), size);
  if (a.stored_name.size() > app::kMaxFileNameBytes || a.stored_name.find_first_of("/\\") != std::string::npos ||
      a.stored_name.find('\0') != std::string::npos || a.file_name.find_first_of("/\\") != std::string::npos) {
    __builtin_trap();
  }
  bool active = false;
  bool sandboxed = false;
  for (const auto& [name, value] : http::download_headers(a)) {
    if (!visible_ascii(value)) __builtin_trap();
    if (name == "Content-Type") active = http::is_active_content_type(value);
    if (name == "Content-Disposition" && active != value.starts_with("attachment;")) __builtin_trap();
    if (name == "Content-Security-Policy") sandboxed = value == "sandbox";
  }
  if (active != sandboxed) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  auto boundary = multipart::boundary_of(input.substr(0, newline));
  if (!boundary) return 0;
  const std::string body(input.substr(newline + 1));
  multipart::Reader reader(body, *boundary, (size & 1) != 0);
  for (int parts = 0; parts < 64; ++parts) {
    auto head = reader.next_part();
    if (!head || !*head) break;
    if (parts % 2 == 0) {
      auto content = reader.content();
      if (!content) break;
      upload(**head, content->size());
    }
  }
  return 0;
}
