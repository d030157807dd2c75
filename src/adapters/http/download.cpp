#include "adapters/http/download.hpp"

#include <algorithm>

#include "support/core/text.hpp"
#include "support/core/uri.hpp"

namespace tavrel::adapters::http {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The media type in lower case without parameters and blanks ("text/html" of "Text/HTML; charset=x").
std::string essence(std::string_view content_type) {
  auto semi = content_type.find(';');
  return text::to_ascii_lower(text::trim(content_type.substr(0, semi)));
}

}  // namespace

std::string servable_content_type(std::string_view stored) {
  std::string_view v = text::trim(stored);
  bool visible = std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u < 0x7f) || c == '\t';
  });
  if (v.empty() || !visible) return std::string(kOctetStream);
  std::string e = essence(v);
  auto slash = e.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == e.size()) return std::string(kOctetStream);
  if (!std::all_of(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(slash), is_token_char) ||
      !std::all_of(e.begin() + static_cast<std::ptrdiff_t>(slash) + 1, e.end(), is_token_char)) {
    return std::string(kOctetStream);
  }
  return std::string(v);
}

bool is_active_content_type(std::string_view content_type) {
  std::string e = essence(content_type);
  if (e == "text/html" || e == "application/xhtml+xml" || e == "image/svg+xml" || e == "text/xml" ||
      e == "application/xml" || e == "text/xsl" || e == "multipart/x-mixed-replace") {
    return true;
  }
  if (e.ends_with("+xml")) return true;
  return e.find("javascript") != std::string::npos || e.find("ecmascript") != std::string::npos ||
         e == "text/jscript";
}

std::string content_disposition(std::string_view disposition, std::string_view file_name) {
  std::string out(disposition);
  out += "; filename*=UTF-8''";
  out += uri::encode(file_name);
  return out;
}

std::vector<std::pair<std::string, std::string>> download_headers(const domain::Attachment& a) {
  std::string type = servable_content_type(a.content_type);
  bool active = is_active_content_type(type);
  std::vector<std::pair<std::string, std::string>> h;
  h.emplace_back("Content-Type", type);
  h.emplace_back("Cache-Control", std::string(kDownloadCacheControl));
  h.emplace_back("Content-Disposition", content_disposition(active ? "attachment" : "inline", a.file_name));
  h.emplace_back("X-Content-Type-Options", "nosniff");
  if (active) h.emplace_back("Content-Security-Policy", "sandbox");
  return h;
}

}  // namespace tavrel::adapters::http
