#pragma once
// How a stored attachment is presented to a browser. The hub serves uploads from its own origin, so an
// upload must never run as a page there: every download carries nosniff, and a type a browser would run
// (HTML, XHTML, SVG, XML, XSL, JavaScript) is sent as a download under a sandboxing policy instead of inline.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/attachments/attachment.hpp"

namespace tavrel::adapters::http {

// "private, max-age=31536000, immutable": a stored body never changes under its id.
inline constexpr std::string_view kDownloadCacheControl = "private, max-age=31536000, immutable";

// The stored type when it is a well-formed header value of the form type/subtype (parameters allowed);
// "application/octet-stream" otherwise (empty, control characters, non-ASCII, no "/").
std::string servable_content_type(std::string_view stored);

// Whether a browser would run a document of this type (the media type compared without case and
// parameters): text/html, application/xhtml+xml, image/svg+xml, text/xml, application/xml, any "+xml"
// type, text/xsl, multipart/x-mixed-replace, and the JavaScript and ECMAScript types.
bool is_active_content_type(std::string_view content_type);

// "inline" or "attachment", then "; filename*=UTF-8''" and the name percent-encoded byte by byte, so no
// character of the name can end the header or start another parameter.
std::string content_disposition(std::string_view disposition, std::string_view file_name);

// The headers of a download answer, in the order they are sent: Content-Type, Cache-Control,
// Content-Disposition, X-Content-Type-Options and, for an active type, Content-Security-Policy.
std::vector<std::pair<std::string, std::string>> download_headers(const domain::Attachment& a);

}  // namespace tavrel::adapters::http
