#include "adapters/http/message.hpp"

#include <algorithm>

namespace tavrel::adapters::http {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& h : items_) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : items_) {
    if (iequals(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

bool Headers::has(std::string_view name) const { return get(name).has_value(); }

void Headers::add(std::string name, std::string value) { items_.push_back({std::move(name), std::move(value)}); }

void Headers::set(std::string_view name, std::string value) {
  remove(name);
  items_.push_back({std::string(name), std::move(value)});
}

void Headers::remove(std::string_view name) {
  std::erase_if(items_, [&](const Header& h) { return iequals(h.name, name); });
}

Response empty_answer(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response text_answer(unsigned status, std::string text) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "text/plain; charset=utf-8");
  r.body = Body(std::move(text));
  return r;
}

Response json_answer(unsigned status, std::string json) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = Body(std::move(json));
  return r;
}

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// NOTE: g++ 12 warns in Release builds about a memcpy of a huge size in the substring copies below, a range it
// cannot rule out for q + 1 although find() bounds it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
void split_path_and_query(std::string_view target, Request& req) {
  auto q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  if (req.path.empty()) req.path = "/";
}
#pragma GCC diagnostic pop

void split_target(std::string_view target, Request& req) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.substr(0, scheme.size()) == scheme) {
      // The authority ends at the path or, with no path, at the query.
      auto end = target.find_first_of("/?", scheme.size());
      target = end == std::string_view::npos ? std::string_view("/") : target.substr(end);
      break;
    }
  }
  split_path_and_query(target, req);
}

void take_http2_field(std::string_view name, std::string_view value, Request& req,
                      std::optional<std::string>& authority, std::string& cookies) {
  if (name == ":method") {
    req.method = std::string(value);
  } else if (name == ":path") {
    split_path_and_query(value, req);
  } else if (name == ":authority") {
    authority = std::string(value);
  } else if (name.starts_with(':')) {
    // :scheme says nothing the hub uses.
  } else if (name == "cookie") {
    if (!cookies.empty()) cookies += "; ";
    cookies += value;
  } else {
    req.headers.add(std::string(name), std::string(value));
  }
}

bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

bool relayed_by_proxy(const Headers& headers) {
  for (std::string_view relayed : {"cf-connecting-ip", "forwarded", "x-forwarded-for"}) {
    if (headers.has(relayed)) return true;
  }
  return false;
}

}  // namespace tavrel::adapters::http
