#include "adapters/store_rules.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>

#include "support/core/text.hpp"

namespace tavrel::adapters::rules {

bool is_known_channel(std::string_view name) {
  return std::find(builtin_channels.begin(), builtin_channels.end(), name) != builtin_channels.end();
}

std::optional<std::string> channel_of_title(std::string_view title) {
  if (!title.starts_with('[')) return std::nullopt;
  auto close = title.find(']', 1);
  if (close == std::string_view::npos || close == 1) return std::nullopt;
  auto name = title.substr(1, close - 1);
  if (!is_known_channel(name)) return std::nullopt;
  return std::string(name);
}

domain::Display apply_update(const domain::DisplayUpdate& update, const domain::Display& current) {
  using Kind = domain::Patch<std::string>::Kind;
  domain::Display next = current;
  if (update.archived) next.archived = *update.archived;
  if (update.pinned) next.pinned = *update.pinned;
  switch (update.channel.kind) {
    case Kind::keep: break;
    case Kind::clear: next.channel.reset(); break;
    case Kind::set: {
      auto name = text::trim(update.channel.value);
      if (is_known_channel(name)) next.channel = std::string(name);
      else next.channel.reset();
      break;
    }
  }
  switch (update.alias.kind) {
    case Kind::keep: break;
    case Kind::clear: next.alias.reset(); break;
    case Kind::set: {
      auto alias = text::trim(update.alias.value);
      if (alias.empty()) next.alias.reset();
      else next.alias = std::string(alias);
      break;
    }
  }
  using TimeKind = domain::Patch<std::int64_t>::Kind;
  switch (update.read_at_ms.kind) {
    case TimeKind::keep: break;
    case TimeKind::clear: next.read_at_ms.reset(); break;
    case TimeKind::set: next.read_at_ms = update.read_at_ms.value; break;
  }
  if (update.unread) next.unread = *update.unread;
  else if (update.read_at_ms.kind == TimeKind::set) next.unread = false;
  return next;
}

namespace {

std::u32string decode(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) out.push_back(text::next_char(s, i));
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) text::append_utf8(out, c);
  return out;
}

// Simple (one-to-one) lower-casing keeps character positions of the folded text equal to the
// positions in the original.
std::u32string fold(std::u32string s) {
  for (auto& c : s) c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
  return s;
}

}  // namespace

std::string snippet(std::string_view text_in, std::string_view term_in) {
  constexpr std::size_t head = 80;
  constexpr std::size_t around = 40;
  const std::u32string text = decode(text_in);
  const std::u32string term = decode(term_in);
  std::size_t pos = std::u32string::npos;
  if (!term.empty() && term.size() <= text.size()) pos = fold(text).find(fold(term));
  if (pos == std::u32string::npos) {
    if (text.size() <= head) return encode(text);
    return encode(std::u32string_view(text).substr(0, head)) + "…";
  }
  std::size_t start = pos > around ? pos - around : 0;
  std::size_t end = std::min(text.size(), pos + term.size() + around);
  std::string out;
  if (start > 0) out += "…";
  out += encode(std::u32string_view(text).substr(start, end - start));
  if (end < text.size()) out += "…";
  return out;
}

std::string encode_id_list(const std::vector<std::string>& ids) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t n = 0; n < ids.size(); ++n) {
    if (n > 0) out += ',';
    out += '"';
    for (char ch : ids[n]) {
      auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += ch;
          }
      }
    }
    out += '"';
  }
  out += ']';
  return out;
}

namespace {

class ListReader {
 public:
  explicit ListReader(std::string_view s) : s_(s) {}

  std::optional<std::vector<std::string>> read() {
    std::vector<std::string> out;
    skip_space();
    if (!eat('[')) return std::nullopt;
    skip_space();
    if (!eat(']')) {
      for (;;) {
        skip_space();
        auto item = string();
        if (!item) return std::nullopt;
        out.push_back(std::move(*item));
        skip_space();
        if (eat(']')) break;
        if (!eat(',')) return std::nullopt;
      }
    }
    skip_space();
    if (i_ != s_.size()) return std::nullopt;
    return out;
  }

 private:
  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  std::optional<std::uint32_t> hex4() {
    if (i_ + 4 > s_.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  }
  std::optional<std::string> string() {
    if (!eat('"')) return std::nullopt;
    std::string out;
    while (i_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return out;
      if (c < 0x20) return std::nullopt;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (i_ >= s_.size()) return std::nullopt;
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto unit = hex4();
          if (!unit) return std::nullopt;
          char32_t cp = *unit;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!eat('\\') || !eat('u')) return std::nullopt;
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          text::append_utf8(out, cp);
          break;
        }
        default: return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::vector<std::string> decode_id_list(std::string_view text) {
  auto list = ListReader(text).read();
  return list ? std::move(*list) : std::vector<std::string>{};
}

}  // namespace tavrel::adapters::rules
