#include "support/core/json/http.hpp"

#include "support/core/text.hpp"

namespace tavrel::json {

namespace {

// RFC 7230 token characters, as media type names use them.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  std::string_view essence = content_type.substr(0, content_type.find(';'));
  essence = text::trim(essence);
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string type = text::to_ascii_lower(essence.substr(0, slash));
  const std::string subtype = text::to_ascii_lower(essence.substr(slash + 1));
  if (!is_token(type) || !is_token(subtype)) return false;
  if (type != "application") return false;
  if (subtype == "json") return true;
  const auto plus = subtype.rfind('+');
  return plus != std::string::npos && plus > 0 && subtype.substr(plus + 1) == "json";
}

HttpRefusal unsupported_media_type() {
  return {415, "Expected request with `Content-Type: application/json`"};
}

HttpRefusal body_too_large() { return {413, "Failed to buffer the request body: length limit exceeded"}; }

HttpRefusal body_refusal(const ReadError& err) {
  if (err.kind == ReadError::Kind::too_large) return body_too_large();
  if (err.kind == ReadError::Kind::busy) return {503, "Failed to buffer the request body: no room in the body budget now"};
  if (err.is_syntax()) return {400, "Failed to parse the request body as JSON: " + err.text_with_path()};
  return {422, "Failed to deserialize the JSON body into the target type: " + err.text_with_path()};
}

HttpRefusal query_refusal(const ReadError& err) {
  return {400, "Failed to deserialize query string: " + err.text()};
}

}  // namespace tavrel::json
