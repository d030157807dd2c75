// The JSON form of claude-accounts.json.
#include <fmt/format.h>

#include "adapters/claude_accounts.hpp"

namespace tavrel::adapters {
namespace {

// FIXME: replace with the JSON layer's writer and record reader once it is in.
void put_string(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

std::string encode_saved(const SavedAccounts& saved) {
  std::string out = "{\"rest\":{";
  bool first = true;
  for (const auto& [name, until] : saved.rest) {
    if (!first) out += ',';
    first = false;
    put_string(out, name);
    out += fmt::format(":{}", until);
  }
  out += "},\"usage\":{";
  first = true;
  for (const auto& [name, usage] : saved.usage) {
    if (!first) out += ',';
    first = false;
    put_string(out, name);
    out += ":{\"windows\":[";
    bool first_window = true;
    for (const auto& w : usage.windows) {
      if (!first_window) out += ',';
      first_window = false;
      out += "{\"name\":";
      put_string(out, w.name);
      out += fmt::format(",\"used_pct\":{}", w.used_pct);
      if (w.resets_at) out += fmt::format(",\"resets_at\":{}", *w.resets_at);
      out += '}';
    }
    out += fmt::format("],\"seen_at\":{}}}", usage.seen_at);
  }
  out += "}}";
  return out;
}

std::optional<SavedAccounts> decode_saved(std::string_view) { return std::nullopt; }

}  // namespace tavrel::adapters
