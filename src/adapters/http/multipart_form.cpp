#include "adapters/http/multipart_form.hpp"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "support/core/text.hpp"

namespace tavrel::adapters::multipart {
namespace {

constexpr std::size_t kMaxBoundary = 200;  // RFC 2046 allows 70; some clients are generous

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

struct Param {
  std::string name;  // ASCII lower case
  std::string value;
};

// Splits `type; a=b; c="d"` into its leading item and its parameters. Malformed parameters end the list:
// what was read before them stays.
std::pair<std::string_view, std::vector<Param>> split_parameters(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && v[i] != ';') {
    if (v[i] == '"') break;  // a quote in the leading item: stop at it, the list is malformed
    ++i;
  }
  std::string_view lead = trim_ows(v.substr(0, i));
  std::vector<Param> params;
  while (i < v.size() && v[i] == ';') {
    ++i;
    while (i < v.size() && is_ows(v[i])) ++i;
    std::size_t name_start = i;
    while (i < v.size() && is_tchar(v[i])) ++i;
    std::string name = text::to_ascii_lower(v.substr(name_start, i - name_start));
    while (i < v.size() && is_ows(v[i])) ++i;
    if (name.empty()) {
      // An empty item (";;" or a trailing ";") is skipped.
      if (i >= v.size() || v[i] == ';') continue;
      break;
    }
    if (i >= v.size() || v[i] != '=') break;
    ++i;
    while (i < v.size() && is_ows(v[i])) ++i;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      ++i;
      bool closed = false;
      while (i < v.size()) {
        char c = v[i];
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        // Browsers do not escape backslashes in file names ("C:\dir\a.txt"), so only an escaped quote or
        // backslash counts as an escape; any other backslash stays as it is.
        if (c == '\\' && i + 1 < v.size() && (v[i + 1] == '"' || v[i + 1] == '\\')) {
          value += v[i + 1];
          i += 2;
          continue;
        }
        value += c;
        ++i;
      }
      if (!closed) break;
    } else {
      std::size_t start = i;
      while (i < v.size() && v[i] != ';') ++i;
      value = std::string(trim_ows(v.substr(start, i - start)));
    }
    while (i < v.size() && is_ows(v[i])) ++i;
    params.push_back({std::move(name), std::move(value)});
  }
  return {lead, std::move(params)};
}

const Param* find_param(const std::vector<Param>& params, std::string_view name) {
  for (const auto& p : params) {
    if (text::iequals_ascii(p.name, name)) return &p;
  }
  return nullptr;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A plain file name as browsers and curl write it: the HTML form encoding of multipart bodies sends `"` as %22, CR as
// %0D and LF as %0A, and every other byte (a "%" too) as it is. Those three, in capitals as written, are read back;
// any other "%" stays.
std::string decode_form_escapes(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size()) {
      const std::string_view code = v.substr(i + 1, 2);
      const char decoded = code == "22" ? '"' : code == "0D" ? '\r' : code == "0A" ? '\n' : '\0';
      if (decoded != '\0') {
        out += decoded;
        i += 2;
        continue;
      }
    }
    out += v[i];
  }
  return out;
}

// A header line's name and value; none when the line is not "name: value".
std::optional<std::pair<std::string_view, std::string_view>> split_header(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view name = line.substr(0, colon);
  if (!std::all_of(name.begin(), name.end(), is_tchar)) return std::nullopt;
  return std::pair{name, trim_ows(line.substr(colon + 1))};
}

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

// "type/subtype" made of tokens, parameters allowed after it.
bool is_media_type(std::string_view v) {
  auto [lead, params] = split_parameters(v);
  (void)params;
  auto slash = lead.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == lead.size()) return false;
  auto type = lead.substr(0, slash);
  auto sub = lead.substr(slash + 1);
  return std::all_of(type.begin(), type.end(), is_tchar) && std::all_of(sub.begin(), sub.end(), is_tchar);
}

}  // namespace

std::optional<std::string> header_parameter(std::string_view header_value, std::string_view name) {
  auto [lead, params] = split_parameters(header_value);
  (void)lead;
  if (const Param* p = find_param(params, name)) return p->value;
  return std::nullopt;
}

std::optional<std::string> decode_ext_value(std::string_view value) {
  auto q1 = value.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  auto q2 = value.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string_view charset = value.substr(0, q1);
  std::string_view encoded = value.substr(q2 + 1);
  bool utf8 = text::iequals_ascii(charset, "utf-8");
  bool latin1 = text::iequals_ascii(charset, "iso-8859-1");
  if (!utf8 && !latin1) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%') {
      if (i + 2 >= encoded.size()) return std::nullopt;
      int hi = hex_digit(encoded[i + 1]);
      int lo = hex_digit(encoded[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      bytes += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (is_tchar(c) && c != '%' && c != '\'' && c != '*') {
      bytes += c;  // attr-char
    } else {
      return std::nullopt;
    }
  }
  if (latin1) {
    std::string out;
    for (char c : bytes) text::append_utf8(out, static_cast<unsigned char>(c));
    return out;
  }
  if (!text::valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

std::optional<std::string> boundary_of(std::string_view content_type) {
  auto [lead, params] = split_parameters(content_type);
  if (!text::iequals_ascii(lead, "multipart/form-data")) return std::nullopt;
  const Param* b = find_param(params, "boundary");
  if (!b || b->value.empty() || b->value.size() > kMaxBoundary) return std::nullopt;
  if (has_control(b->value)) return std::nullopt;
  return b->value;
}

Reader::Reader(std::string_view body, std::string boundary, bool truncated)
    : body_(body), boundary_(std::move(boundary)), delimiter_("\r\n--" + boundary_), truncated_(truncated) {}

Error Reader::cut_short(std::string text) {
  // Bytes that end too early were cut by the body limit when reading stopped there.
  cut_ = truncated_;
  return failure(truncated_ ? std::string("length limit exceeded") : std::move(text));
}

Error Reader::failure(std::string text) {
  Error e = Error::invalid(std::move(text));
  failed_ = e;
  return e;
}

Result<void> Reader::find_content_end() {
  if (content_end_) return ok();
  std::boyer_moore_horspool_searcher searcher(delimiter_.begin(), delimiter_.end());
  auto rest = body_.substr(content_start_);
  auto it = std::search(rest.begin(), rest.end(), searcher);
  if (it == rest.end()) return fail(cut_short("unexpected end of the form inside a part"));
  content_end_ = content_start_ + static_cast<std::size_t>(it - rest.begin());
  return ok();
}

Result<std::string_view> Reader::content() {
  if (failed_) return fail(*failed_);
  if (!in_part_) return fail(Error::invalid("no part is open"));
  TAVREL_TRY(find_content_end());
  return body_.substr(content_start_, *content_end_ - content_start_);
}

Result<std::optional<PartHead>> Reader::next_part() {
  if (failed_) return fail(*failed_);
  if (finished_) return std::optional<PartHead>{};

  // Step onto the next boundary line: the opening one (at the very start or after a preamble), or the one
  // that ends the open part.
  std::size_t after;  // just past "--boundary"
  if (!started_) {
    std::string opening = "--" + boundary_;
    if (body_.substr(0, opening.size()) == opening) {
      after = opening.size();
    } else {
      auto at = body_.find(delimiter_);
      if (at == std::string_view::npos) return fail(cut_short("unexpected end of the form before its first boundary"));
      after = at + delimiter_.size();
    }
    started_ = true;
  } else {
    if (!in_part_) return fail(failure("the form is out of step"));
    TAVREL_TRY(find_content_end());
    after = *content_end_ + delimiter_.size();
    part_from_ = *content_end_;
  }
  in_part_ = false;
  content_end_.reset();

  std::string_view rest = body_.substr(after);
  if (rest.substr(0, 2) == "--") {
    finished_ = true;  // closing boundary; the epilogue is ignored
    return std::optional<PartHead>{};
  }
  // Transport padding, then the line end.
  std::size_t i = 0;
  while (i < rest.size() && is_ows(rest[i])) ++i;
  if (i + 2 > rest.size()) return fail(cut_short("unexpected end of the form after a boundary"));
  if (rest.substr(i, 2) != "\r\n") return fail(failure("a boundary line is followed by other text"));
  std::size_t head_start = after + i + 2;

  // A part without headers has its blank line right after the boundary line.
  bool empty_head = body_.substr(head_start, 2) == "\r\n";
  std::string_view head_text;
  std::size_t content_start = head_start + 2;
  if (!empty_head) {
    auto head_end = body_.find("\r\n\r\n", head_start);
    if (head_end == std::string_view::npos) {
      if (body_.size() - head_start > max_head_bytes) return fail(failure("a part's head is too long"));
      return fail(cut_short("unexpected end of the form inside a part's head"));
    }
    if (head_end - head_start > max_head_bytes) return fail(failure("a part's head is too long"));
    head_text = body_.substr(head_start, head_end - head_start);
    content_start = head_end + 4;
  }

  PartHead head;
  // Unfold obsolete continuation lines, then read each header.
  std::vector<std::string> lines;
  while (!head_text.empty()) {
    auto eol = head_text.find("\r\n");
    std::string_view line = head_text.substr(0, eol);
    head_text = eol == std::string_view::npos ? std::string_view{} : head_text.substr(eol + 2);
    if (!line.empty() && is_ows(line.front())) {
      if (lines.empty()) return fail(failure("a part's head begins with a continuation line"));
      lines.back() += ' ';
      lines.back() += trim_ows(line);
      continue;
    }
    lines.emplace_back(line);
  }
  std::optional<std::string> plain_name;
  std::optional<std::string> ext_name;
  for (const auto& line : lines) {
    auto header = split_header(line);
    if (!header) return fail(failure("a part's head holds a line that is not a header"));
    auto [name, value] = *header;
    if (has_control(value)) return fail(failure("a part's header holds a control character"));
    if (text::iequals_ascii(name, "content-disposition")) {
      auto [kind, params] = split_parameters(value);
      if (kind.empty()) return fail(failure("a part's Content-Disposition names no disposition"));
      if (const Param* p = find_param(params, "name")) head.name = text::to_valid_utf8(p->value);
      if (const Param* p = find_param(params, "filename"))
        plain_name = text::to_valid_utf8(decode_form_escapes(p->value));
      if (const Param* p = find_param(params, "filename*")) ext_name = decode_ext_value(p->value);
    } else if (text::iequals_ascii(name, "content-type")) {
      if (!is_media_type(value)) return fail(failure("a part's Content-Type is not a media type"));
      head.content_type = std::string(value);
    }
  }
  head.file_name = ext_name ? ext_name : plain_name;

  content_start_ = content_start;
  in_part_ = true;
  return std::optional<PartHead>{std::move(head)};
}

}  // namespace tavrel::adapters::multipart
