#include "adapters/http/answer_head.hpp"

#include <charconv>
#include <iterator>

#include <boost/beast/http/status.hpp>

namespace tavrel::adapters::http {

bool safe_header(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c == '\r' || c == '\n' || c == '\0' || c == ':' || c == ' ') return false;
  }
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

namespace {

void append_number(std::string& out, std::size_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

// Values go without the spaces and tabs around them.
std::string_view trim(std::string_view v) {
  const auto first = v.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return v.substr(first, v.find_last_not_of(" \t") - first + 1);
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

}  // namespace

bool append_answer_head(const Response& res, unsigned version, bool keep, HeadLength length, std::string& out) {
  if (version != 10 && version != 11) return false;
  if (res.headers.has("connection")) return false;
  // The status line always has three digits; anything else goes the general way.
  if (res.status < 100 || res.status > 999) return false;

  out.append(version == 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  append_number(out, res.status);
  out.push_back(' ');
  auto reason = reason_phrase(res.status);
  if (reason.empty()) reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(res.status));
  out.append(reason);
  out.append("\r\n");

  // A field whose name came before goes right after the last of its name, as the serializer keeps them; setting
  // the length replaces the answer's own.
  const bool drop_length = length.drop_own || length.length.has_value();
  auto kept = [&](const Header& h) {
    return safe_header(h.name, h.value) && !(drop_length && iequals(h.name, "content-length"));
  };
  const auto begin = res.headers.begin();
  const auto end = res.headers.end();
  for (auto it = begin; it != end; ++it) {
    if (!kept(*it)) continue;
    bool seen = false;
    for (auto before = begin; before != it && !seen; ++before) seen = kept(*before) && iequals(before->name, it->name);
    if (seen) continue;
    append_field(out, it->name, trim(it->value));
    for (auto same = std::next(it); same != end; ++same) {
      if (kept(*same) && iequals(same->name, it->name)) append_field(out, same->name, trim(same->value));
    }
  }
  if (length.length) {
    out.append("Content-Length: ");
    append_number(out, *length.length);
    out.append("\r\n");
  }
  // HTTP/1.1 connections stay open unless told; HTTP/1.0 ones close unless told.
  if (version == 11 && !keep) append_field(out, "Connection", "close");
  if (version == 10 && keep) append_field(out, "Connection", "keep-alive");
  out.append("\r\n");
  return true;
}

}  // namespace tavrel::adapters::http
