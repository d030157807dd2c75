#include "domain/links/link.hpp"

#include <charconv>
#include <cstdint>

#include "domain/text/scan.hpp"
#include "support/core/json/json.hpp"
#include "support/core/text.hpp"

namespace tavrel::domain::link {
namespace {

// Byte offset after the white space that starts at `i` (never past `end`).
std::size_t skip_white(std::string_view s, std::size_t i, std::size_t end) {
  while (i < end) {
    std::size_t next = i;
    if (!text::is_white_space(text::next_char(s, next))) break;
    i = next;
  }
  return i;
}

// The open-graph title of the page: the quoted content value of the first meta tag naming og:title that has one.
std::optional<std::string_view> og_title(std::string_view page, std::string_view lower) {
  std::size_t pos = 0;
  for (;;) {
    const std::size_t meta = lower.find("<meta", pos);
    if (meta == std::string_view::npos) return std::nullopt;
    const std::size_t end = lower.find('>', meta);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view tag = lower.substr(meta, end - meta);
    if (tag.find("og:title") != std::string_view::npos) {
      std::size_t from = meta;
      for (;;) {
        const std::size_t content = lower.find("content", from);
        if (content == std::string_view::npos || content >= end) break;
        from = content + 1;
        std::size_t i = skip_white(lower, content + 7, end);
        if (i >= end || lower[i] != '=') continue;
        i = skip_white(lower, i + 1, end);
        if (i >= end) break;
        const char quote = page[i];
        if (quote != '\'' && quote != '"') continue;
        const std::size_t close = page.find(quote, i + 1);
        if (close == std::string_view::npos || close > end) break;
        return page.substr(i + 1, close - i - 1);
      }
    }
    pos = end + 1;
  }
}

std::optional<std::string_view> title_element(std::string_view page, std::string_view lower) {
  const std::size_t open = lower.find("<title");
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t gt = lower.find('>', open);
  if (gt == std::string_view::npos) return std::nullopt;
  const std::size_t close = lower.find("</title", gt);
  if (close == std::string_view::npos) return std::nullopt;
  return page.substr(gt + 1, close - gt - 1);
}

// A code point written in a numeric reference (digits after "#" or "#x"): one leading "+" allowed, 32 bits,
// a Unicode scalar value.
std::optional<char32_t> code_point(std::string_view digits, int base) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

std::optional<std::string> named(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "quot") return "\"";
  if (name == "apos" || name == "#39") return "'";
  if (name == "nbsp") return " ";
  std::optional<char32_t> c;
  if (name.starts_with("#x") || name.starts_with("#X")) {
    c = code_point(name.substr(2), 16);
  } else if (name.starts_with('#')) {
    c = code_point(name.substr(1), 10);
  }
  if (!c) return std::nullopt;
  std::string out;
  text::append_utf8(out, *c);
  return out;
}

constexpr std::size_t reference_window = 12;  // bytes, the "&" and the ";" included

bool is_edge_char(char32_t c) {
  return text::is_white_space(c) || c == U'-' || c == U'|' || c == U'\u00B7' || c == U'\u2013' || c == U'\u2014';
}

std::string_view trim_edges(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t next = start;
    if (!is_edge_char(text::next_char(s, next))) break;
    start = next;
  }
  s.remove_prefix(start);
  // From the end: find the last character that is not an edge character.
  std::size_t keep = 0;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = text::next_char(s, i);
    if (!is_edge_char(c)) keep = i;
  }
  return s.substr(0, keep);
}

}  // namespace

std::optional<std::string> host_of(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return std::nullopt;
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  rest = rest.substr(0, rest.find(':'));
  if (rest.empty()) return std::nullopt;
  return text::to_ascii_lower(rest);
}

bool is_video_link(std::string_view url) {
  const auto host = host_of(url);
  if (!host) return false;
  // Built by appending: g++ 12 at -O2 reports a false -Wrestrict overlap for `"." + std::string(...)`.
  std::string dotted(1, '.');
  dotted += video_host;
  return *host == video_host || host->ends_with(dotted) || *host == video_short_host || *host == video_embed_host;
}

std::optional<std::string> oembed_url(std::string_view link) {
  if (!is_video_link(link)) return std::nullopt;
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out(video_oembed_endpoint);
  out += "?format=json&url=";
  for (const char ch : link) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~') {
      out += ch;
    } else {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 0xF];
    }
  }
  return out;
}

std::optional<std::string> oembed_title(std::string_view answer) {
  auto doc = json::parse(answer);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value* title = doc->find("title");
  if (!title || !title->is_string()) return std::nullopt;
  return clean_title(title->as_string());
}

std::optional<std::string> html_title(std::string_view page) {
  const std::string lower = text::to_ascii_lower(page);
  if (auto og = og_title(page, lower)) {
    if (auto title = clean_title(*og)) return title;
  }
  if (auto element = title_element(page, lower)) return clean_title(*element);
  return std::nullopt;
}

std::string decode_entities(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out += s.substr(i);
      break;
    }
    out += s.substr(i, amp - i);
    const std::size_t semi = s.substr(amp, reference_window).find(';');
    if (semi == std::string_view::npos) {
      out += '&';
      i = amp + 1;
      continue;
    }
    const std::string_view name = s.substr(amp + 1, semi - 1);
    if (auto replaced = named(name)) {
      out += *replaced;
    } else {
      out += s.substr(amp, semi + 1);
    }
    i = amp + semi + 1;
  }
  return out;
}

std::optional<std::string> clean_title(std::string_view raw) {
  std::string t = scan::collapse_white(decode_entities(raw));
  for (std::string_view sep : {" - ", " \u2013 ", " | "}) {
    const std::string suffix = std::string(sep) + std::string(video_site_name);
    if (t.size() > suffix.size() && t.ends_with(suffix) &&
        !text::trim(std::string_view(t).substr(0, t.size() - suffix.size())).empty()) {
      t.resize(t.size() - suffix.size());
      break;
    }
  }
  const std::string_view trimmed = trim_edges(t);
  if (trimmed.empty()) return std::nullopt;
  const std::string lower = text::to_ascii_lower(trimmed);
  if (lower == "x" || lower == "twitter" || lower == text::to_ascii_lower(video_site_name)) return std::nullopt;
  return std::string(text::take_chars(trimmed, title_limit));
}

}  // namespace tavrel::domain::link
