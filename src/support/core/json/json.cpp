#include "support/core/json/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/core/json/text.hpp"
#include "support/core/text.hpp"

namespace tavrel::json {

// ---------------------------------------------------------------------------------------------
// Value

Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

Value::Value(long long n) {
  if (n < 0) {
    v_.emplace<std::int64_t>(n);
  } else {
    v_.emplace<std::uint64_t>(static_cast<std::uint64_t>(n));
  }
}

std::optional<std::int64_t> Value::as_i64() const {
  switch (kind()) {
    case Kind::i64: return std::get<std::int64_t>(v_);
    case Kind::u64: {
      const auto u = std::get<std::uint64_t>(v_);
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(u);
      }
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (kind() == Kind::u64) return std::get<std::uint64_t>(v_);
  return std::nullopt;
}

std::optional<double> Value::as_f64() const {
  switch (kind()) {
    case Kind::i64: return static_cast<double>(std::get<std::int64_t>(v_));
    case Kind::u64: return static_cast<double>(std::get<std::uint64_t>(v_));
    case Kind::f64: return std::get<double>(v_);
    default: return std::nullopt;
  }
}

const Value* Value::find(std::string_view key) const {
  const auto* o = if_object();
  if (o == nullptr) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

Value* Value::find(std::string_view key) {
  auto* o = if_object();
  if (o == nullptr) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

const Value& Value::get(std::string_view key) const {
  static const Value null;
  const Value* v = find(key);
  return v != nullptr ? *v : null;
}

std::string Value::text_member(std::string_view key) const {
  const std::string* s = get(key).if_string();
  return s != nullptr ? *s : std::string();
}

Value& Value::operator[](std::string_view key) {
  if (is_null()) v_ = Object{};
  auto& o = std::get<Object>(v_);
  auto it = o.find(key);
  if (it == o.end()) it = o.emplace(std::string(key), Value{}).first;
  return it->second;
}

void Value::push_back(Value v) {
  if (is_null()) v_ = Array{};
  std::get<Array>(v_).push_back(std::move(v));
}

std::size_t Value::size() const {
  if (const auto* a = if_array()) return a->size();
  if (const auto* o = if_object()) return o->size();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Errors

std::string ReadError::text() const {
  if (!positioned) return message;
  std::string s = message;
  s += " at line ";
  s += std::to_string(line);
  s += " column ";
  s += std::to_string(column);
  return s;
}

std::string ReadError::text_with_path() const {
  if (path.empty()) return text();
  return path + ": " + text();
}

// ---------------------------------------------------------------------------------------------
// The output sink

void detail::Sink::grow(std::size_t n) {
  const auto used = static_cast<std::size_t>(cur_ - s_.data());
  // Room the string already holds is taken whole; more doubles it. The string's end mark is written at the
  // new size, so the size is never set past the capacity without need: on a large string (many short appends
  // to one answer) each far write would touch a fresh page.
  const std::size_t room = s_.capacity();
  const std::size_t want =
      used + n <= room ? room : std::max(used + n, std::max<std::size_t>(2 * room, 256));
  // The new bytes are written before the sink is finished; they need no filling.
  s_.resize_and_overwrite(want, [](char*, std::size_t m) { return m; });
  cur_ = s_.data() + used;
  lim_ = s_.data() + s_.size();
}

// ---------------------------------------------------------------------------------------------
// Numbers

namespace {

// Lays out the shortest digits of a float: plain decimals for 1e-5 <= |x| < 1e16 (a whole value keeps
// ".0"), otherwise "<d>[.<ddd>]e<exp>" with no "+". Writes at most 32 bytes.
char* layout_float(char* out, const char* sci, const char* sci_end) {
  // sci is std::to_chars scientific output: [-]d[.ddd]e(+|-)dd
  const char* p = sci;
  if (*p == '-') {
    *out++ = '-';
    ++p;
  }
  char digits[32];
  int n = 0;
  while (p < sci_end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  int exp = 0;
  if (p < sci_end) {
    ++p;  // 'e'
    bool neg = false;
    if (*p == '+' || *p == '-') neg = (*p++ == '-');
    std::from_chars(p, sci_end, exp);
    if (neg) exp = -exp;
  }
  // value = 0.d1d2..dn * 10^kk
  const int kk = exp + 1;
  const int k = kk - n;  // value = digits * 10^k
  if (k >= 0 && kk <= 16) {
    std::memcpy(out, digits, static_cast<std::size_t>(n));
    out += n;
    std::memset(out, '0', static_cast<std::size_t>(k));
    out += k;
    *out++ = '.';
    *out++ = '0';
  } else if (kk > 0 && kk <= 16) {
    std::memcpy(out, digits, static_cast<std::size_t>(kk));
    out += kk;
    *out++ = '.';
    std::memcpy(out, digits + kk, static_cast<std::size_t>(n - kk));
    out += n - kk;
  } else if (kk > -5 && kk <= 0) {
    *out++ = '0';
    *out++ = '.';
    std::memset(out, '0', static_cast<std::size_t>(-kk));
    out += -kk;
    std::memcpy(out, digits, static_cast<std::size_t>(n));
    out += n;
  } else {
    *out++ = digits[0];
    if (n > 1) {
      *out++ = '.';
      std::memcpy(out, digits + 1, static_cast<std::size_t>(n - 1));
      out += n - 1;
    }
    *out++ = 'e';
    out = std::to_chars(out, out + 8, kk - 1).ptr;
  }
  return out;
}

}  // namespace

void detail::put_number(Sink& out, double d) {
  if (!std::isfinite(d)) {
    out.put("null", 4);
    return;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  out.reserve(40);
  out.cur() = layout_float(out.cur(), buf, r.ptr);
}

void detail::put_number(Sink& out, float f) {
  if (!std::isfinite(f)) {
    out.put("null", 4);
    return;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  out.reserve(40);
  out.cur() = layout_float(out.cur(), buf, r.ptr);
}

void detail::put_number(Sink& out, std::int64_t n) {
  out.reserve(24);
  out.cur() = std::to_chars(out.cur(), out.cur() + 24, n).ptr;
}

void detail::put_number(Sink& out, std::uint64_t n) {
  out.reserve(24);
  out.cur() = std::to_chars(out.cur(), out.cur() + 24, n).ptr;
}

void append_number(std::string& out, double d) {
  detail::Sink sink(out);
  detail::put_number(sink, d);
}

void append_number(std::string& out, float f) {
  detail::Sink sink(out);
  detail::put_number(sink, f);
}

void append_number(std::string& out, std::int64_t n) {
  detail::Sink sink(out);
  detail::put_number(sink, n);
}

void append_number(std::string& out, std::uint64_t n) {
  detail::Sink sink(out);
  detail::put_number(sink, n);
}

std::string format_double(double d) {
  std::string s;
  append_number(s, d);
  return s;
}

std::string format_float(float f) {
  std::string s;
  append_number(s, f);
  return s;
}

// ---------------------------------------------------------------------------------------------
// Strings

namespace {

// 0: written as it is; otherwise the escape letter, or 'u' for \u00XX.
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// The first byte at or after p that must be escaped, or end. Sixteen bytes at a time.
inline const char* next_escape(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i ctl = _mm_set1_epi8(0x1f);
  auto hits = [&](__m128i x) {
    const __m128i q = _mm_cmpeq_epi8(x, quote);
    const __m128i b = _mm_cmpeq_epi8(x, slash);
    const __m128i c = _mm_cmpeq_epi8(_mm_max_epu8(x, ctl), ctl);  // x <= 0x1f
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(q, b), c)));
  };
  while (end - p >= 16) {
    const unsigned m = hits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (m != 0) return p + __builtin_ctz(m);
    p += 16;
  }
  const auto n = static_cast<std::size_t>(end - p);
  if (n == 0) return end;
  char buf[16] = {};
  std::memcpy(buf, p, n);
  const unsigned m = hits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(buf))) & ((1u << n) - 1);
  return m != 0 ? p + __builtin_ctz(m) : end;
#else
  while (p < end && kEscape[static_cast<unsigned char>(*p)] == 0) ++p;
  return p;
#endif
}

}  // namespace

void detail::put_quoted(Sink& out, std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  out.reserve(s.size() + 2);
  *out.cur()++ = '"';
  for (;;) {
    const char* run_end = next_escape(p, end);
    out.put(p, static_cast<std::size_t>(run_end - p));
    if (run_end == end) break;
    const auto c = static_cast<unsigned char>(*run_end);
    const char e = kEscape[c];
    if (e == 'u') {
      static constexpr char hex[] = "0123456789abcdef";
      const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      out.put(esc, 6);
    } else {
      const char esc[2] = {'\\', e};
      out.put(esc, 2);
    }
    p = run_end + 1;
  }
  out.put('"');
}

void append_quoted(std::string& out, std::string_view s) {
  detail::Sink sink(out);
  detail::put_quoted(sink, s);
}

// ---------------------------------------------------------------------------------------------
// Writing values

void detail::put_newline(Sink& out, int indent) {
  const auto n = static_cast<std::size_t>(indent) * 2;
  out.reserve(n + 1);
  char* c = out.cur();
  *c++ = '\n';
  std::memset(c, ' ', n);
  out.cur() = c + n;
}

void detail::put_value(Sink& out, const Value& v, bool pretty, int indent) {
  switch (v.kind()) {
    case Value::Kind::null: out.put("null", 4); break;
    case Value::Kind::boolean:
      if (v.as_bool()) out.put("true", 4);
      else out.put("false", 5);
      break;
    case Value::Kind::i64: put_number(out, *v.as_i64()); break;
    case Value::Kind::u64: put_number(out, *v.as_u64()); break;
    case Value::Kind::f64: put_number(out, *v.as_f64()); break;
    case Value::Kind::string: put_quoted(out, v.as_string()); break;
    case Value::Kind::array: {
      const auto& a = v.as_array();
      out.put('[');
      bool first = true;
      for (const auto& e : a) {
        if (!first) out.put(',');
        first = false;
        if (pretty) put_newline(out, indent + 1);
        put_value(out, e, pretty, indent + 1);
      }
      if (pretty && !a.empty()) put_newline(out, indent);
      out.put(']');
      break;
    }
    case Value::Kind::object: {
      const auto& o = v.as_object();
      out.put('{');
      bool first = true;
      for (const auto& [k, e] : o) {
        if (!first) out.put(',');
        first = false;
        if (pretty) put_newline(out, indent + 1);
        put_quoted(out, k);
        if (pretty) out.put(": ", 2);
        else out.put(':');
        put_value(out, e, pretty, indent + 1);
      }
      if (pretty && !o.empty()) put_newline(out, indent);
      out.put('}');
      break;
    }
  }
}

void write(std::string& out, const Value& v) {
  detail::Sink sink(out);
  detail::put_value(sink, v, false, 0);
}
std::string write(const Value& v) {
  std::string s;
  write(s, v);
  return s;
}
void write_pretty(std::string& out, const Value& v) {
  detail::Sink sink(out);
  detail::put_value(sink, v, true, 0);
}
std::string write_pretty(const Value& v) {
  std::string s;
  write_pretty(s, v);
  return s;
}

// ---------------------------------------------------------------------------------------------
// Parsing

namespace {

ReadResult<Value> parse_metered(std::string_view text, detail::BuildMeter* meter) {
  ReadError err;
  detail::TextIn in(text, detail::Mode::text, err, meter);
  Value v;
  if (!in.value(v)) return std::unexpected(std::move(err));
  if (in.peek_ws() != -1) {
    in.syntax_peek("trailing characters");
    return std::unexpected(std::move(err));
  }
  return v;
}

}  // namespace

ReadResult<Value> parse(std::string_view text, BuildRoom& room) {
  detail::BuildMeter meter(room);
  return parse_metered(text, &meter);
}

ReadResult<Value> parse(std::string_view text) { return parse_metered(text, nullptr); }

ReadResult<std::vector<std::string_view>> member_texts(std::string_view text,
                                                       std::initializer_list<std::string_view> names) {
  ReadError err;
  detail::TextIn in(text, detail::Mode::text, err, nullptr);
  std::vector<std::string_view> found(names.size());
  auto failed = [&] { return std::unexpected(std::move(err)); };
  const int c = in.peek_ws();
  if (c != '{') {
    in.unexpected_value(c, "map");
    return failed();
  }
  if (!in.enter()) return failed();
  bool first = true;
  for (;;) {
    bool done = false;
    std::string_view key;
    if (!in.object_next(first, key, done)) return failed();
    if (done) break;
    // The key's view lasts only until the next key is read.
    const auto named = std::find(names.begin(), names.end(), key);
    std::string_view member;
    if (!in.colon() || !in.capture(member)) return failed();
    if (named != names.end()) found[static_cast<std::size_t>(named - names.begin())] = member;
  }
  in.leave();
  if (in.peek_ws() != -1) {
    in.syntax_peek("trailing characters");
    return failed();
  }
  return found;
}

namespace detail {

// ---------------------------------------------------------------------------------------------
// Error texts

namespace {

std::string one_of(std::string_view list) {
  return std::string(list);
}

}  // namespace

std::string found_text(const Num& n) {
  std::string s;
  switch (n.kind) {
    case Num::Kind::u:
      s = "integer `";
      append_number(s, n.u);
      break;
    case Num::Kind::i:
      s = "integer `";
      append_number(s, n.i);
      break;
    case Num::Kind::f:
      s = "floating point `";
      append_number(s, n.f);
      break;
  }
  s += '`';
  return s;
}

std::string found_string(std::string_view str) {
  std::string s = "string \"";
  std::size_t i = 0;
  while (i < str.size()) {
    const auto c = static_cast<unsigned char>(str[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': s += "\\\""; break;
        case '\\': s += "\\\\"; break;
        case '\n': s += "\\n"; break;
        case '\r': s += "\\r"; break;
        case '\t': s += "\\t"; break;
        case 0: s += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            static constexpr char hex[] = "0123456789abcdef";
            s += "\\u{";
            if (c >= 16) s += hex[c >> 4];
            s += hex[c & 15];
            s += '}';
          } else {
            s += static_cast<char>(c);
          }
      }
      ++i;
    } else {
      const std::size_t start = i;
      const char32_t cp = text::next_char(str, i);
      if (cp >= 0x80 && cp <= 0x9f) {
        char buf[16];
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(cp), 16);
        s += "\\u{";
        s.append(buf, r.ptr);
        s += '}';
      } else {
        s.append(str.substr(start, i - start));
      }
    }
  }
  s += '"';
  return s;
}

std::string found_value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::i64: {
      Num n;
      n.kind = Num::Kind::i;
      n.i = *v.as_i64();
      return found_text(n);
    }
    case Value::Kind::u64: {
      Num n;
      n.kind = Num::Kind::u;
      n.u = *v.as_u64();
      return found_text(n);
    }
    case Value::Kind::f64: {
      Num n;
      n.kind = Num::Kind::f;
      n.f = *v.as_f64();
      return found_text(n);
    }
    case Value::Kind::string: return found_string(v.as_string());
    case Value::Kind::array: return "sequence";
    case Value::Kind::object: return "map";
  }
  return "null";
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string s = "invalid type: ";
  s += found;
  s += ", expected ";
  s += expected;
  return s;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  std::string s = "invalid value: ";
  s += found;
  s += ", expected ";
  s += expected;
  return s;
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

std::string unknown_field(std::string_view key, std::string_view key_list) {
  std::string s = "unknown field `" + std::string(key) + "`";
  if (key_list.empty()) return s + ", there are no fields";
  return s + ", expected " + one_of(key_list);
}

std::string unknown_variant(std::string_view word, std::string_view word_list) {
  std::string s = "unknown variant `" + std::string(word) + "`";
  if (word_list.empty()) return s + ", there are no variants";
  return s + ", expected " + one_of(word_list);
}

std::string elements_in_sequence(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

// ---------------------------------------------------------------------------------------------
// TextIn

// What one more member of an object takes: its tree node, the key and value in it, and the block's own cost.
constexpr std::size_t kObjectEntry = sizeof(Object::value_type) + 4 * sizeof(void*) + BuildMeter::kBlock;

bool BuildMeter::take(std::size_t bytes) {
  used_ += bytes;
  if (used_ <= granted_) return true;
  const std::size_t need = used_ - granted_;
  // A whole step when the room has it, else just what is needed.
  auto grant = room_->take(std::max(need, kStep));
  std::size_t got = std::max(need, kStep);
  if (grant != BuildRoom::Grant::yes && need < kStep) {
    grant = room_->take(need);
    got = need;
  }
  if (grant != BuildRoom::Grant::yes) {
    used_ -= bytes;
    refusal_ = grant;
    return false;
  }
  granted_ += got;
  return true;
}

bool TextIn::refused() {
  if (meter_->refusal() == BuildRoom::Grant::never) {
    return fail("what the text builds is more than the room it may take", ReadError::Kind::too_large, p_);
  }
  return fail("no room now for what the text builds", ReadError::Kind::busy, p_);
}

bool TextIn::room_for_text(std::string& s, std::size_t more) {
  if (meter_ == nullptr || s.size() + more <= s.capacity()) return true;
  const std::size_t cap = std::max(s.size() + more, 2 * s.capacity());
  if (!take(cap + 1 + BuildMeter::kBlock)) return false;
  s.reserve(cap);
  return true;
}

bool TextIn::fail(std::string msg, ReadError::Kind kind, const char* at) {
  err_ = ReadError{};
  err_.kind = kind;
  err_.message = std::move(msg);
  if (mode_ == Mode::text) {
    err_.positioned = true;
    std::size_t line = 1;
    std::size_t column = 0;
    for (const char* q = base_; q < at; ++q) {
      if (*q == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    err_.line = line;
    err_.column = column;
  }
  return false;
}

bool TextIn::syntax_here(std::string_view msg) { return fail(std::string(msg), ReadError::Kind::syntax, p_); }

bool TextIn::syntax_peek(std::string_view msg) {
  return fail(std::string(msg), ReadError::Kind::syntax, p_ < end_ ? p_ + 1 : end_);
}

bool TextIn::data_here(std::string msg) { return fail(std::move(msg), ReadError::Kind::data, p_); }

bool TextIn::data_structural(std::string msg, char closer) {
  if (peek_ws() == static_cast<unsigned char>(closer)) ++p_;
  return fail(std::move(msg), ReadError::Kind::data, p_);
}

void TextIn::place_here() {
  if (mode_ != Mode::text || err_.positioned || err_.detached) return;
  ReadError keep = std::move(err_);
  fail(std::move(keep.message), keep.kind, p_);
  err_.path = std::move(keep.path);
}

bool TextIn::ident(const char* rest) {
  for (const char* r = rest; *r != 0; ++r) {
    if (p_ >= end_) return syntax_here("EOF while parsing a value");
    if (*p_++ != *r) return syntax_here("expected ident");
  }
  return true;
}

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a float text that std::from_chars found out of range is too large (else too small).
bool float_text_overflows(const char* p, const char* end) {
  if (*p == '-') ++p;
  long long pos = 0;  // decimal exponent of the first significant digit
  bool seen = false;
  long long int_digits = 0;
  long long lead_frac_zeros = 0;
  while (p < end && is_digit(*p)) {
    if (*p != '0' || seen) {
      seen = true;
      ++int_digits;
    }
    ++p;
  }
  if (p < end && *p == '.') {
    ++p;
    while (p < end && is_digit(*p)) {
      if (!seen) {
        if (*p == '0') {
          ++lead_frac_zeros;
        } else {
          seen = true;
        }
      }
      ++p;
    }
  }
  pos = int_digits > 0 ? int_digits - 1 : -(lead_frac_zeros + 1);
  long long exp = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = (*p++ == '-');
    while (p < end && is_digit(*p)) {
      if (exp < 100000000) exp = exp * 10 + (*p - '0');
      ++p;
    }
    if (neg) exp = -exp;
  }
  return seen && pos + exp > 0;
}

}  // namespace

bool TextIn::number(Num& n) {
  const char* const start = p_;
  bool negative = false;
  if (*p_ == '-') {
    negative = true;
    ++p_;
  }
  if (p_ >= end_) return syntax_here("EOF while parsing a value");
  const char c = *p_++;
  std::uint64_t sig = 0;
  bool is_float = false;
  if (c == '0') {
    if (p_ < end_ && is_digit(*p_)) return syntax_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    while (p_ < end_ && is_digit(*p_)) {
      const auto d = static_cast<std::uint64_t>(*p_ - '0');
      if (sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) is_float = true;
      else sig = sig * 10 + d;
      ++p_;
    }
  } else {
    return syntax_here("invalid number");
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ >= end_) return syntax_peek("EOF while parsing a value");
    if (!is_digit(*p_)) return syntax_peek("invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
    is_float = true;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_) return syntax_here("EOF while parsing a value");
    if (!is_digit(*p_++)) return syntax_here("invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
    is_float = true;
  }
  if (!is_float) {
    if (!negative) {
      n.kind = Num::Kind::u;
      n.u = sig;
    } else if (sig == 0) {
      n.kind = Num::Kind::f;
      n.f = -0.0;
    } else if (sig <= (std::uint64_t{1} << 63)) {
      n.kind = Num::Kind::i;
      n.i = static_cast<std::int64_t>(~sig + 1);
    } else {
      n.kind = Num::Kind::f;
      n.f = -static_cast<double>(sig);
    }
    return true;
  }
  double d = 0;
  auto r = std::from_chars(start, p_, d);
  if (r.ec == std::errc::result_out_of_range) {
    if (float_text_overflows(start, p_)) return syntax_here("number out of range");
    d = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc{} || std::isinf(d)) {
    return syntax_here("number out of range");
  }
  n.kind = Num::Kind::f;
  n.f = d;
  return true;
}

namespace {

// Bytes a string holds without a second look: not '"', '\\', a control character or a non-ASCII byte.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}();

// The first byte at or after p that is not plain (or end). Sixteen bytes at a time.
inline const char* skip_plain(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i ctl = _mm_set1_epi8(0x1f);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i q = _mm_cmpeq_epi8(x, quote);
    const __m128i b = _mm_cmpeq_epi8(x, slash);
    const __m128i c = _mm_cmpeq_epi8(_mm_max_epu8(x, ctl), ctl);  // x <= 0x1f
    // The sign bit of each byte marks the non-ASCII ones.
    const auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(q, b), _mm_or_si128(c, x))));
    if (m != 0) return p + __builtin_ctz(m);
    p += 16;
  }
#endif
  while (p < end && kPlain[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Length of the valid UTF-8 sequence at p (its first byte is >= 0x80), or 0.
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned c = p[0];
  const std::ptrdiff_t left = end - p;
  if (c >= 0xc2 && c <= 0xdf) {
    if (left >= 2 && (p[1] & 0xc0) == 0x80) return 2;
    return 0;
  }
  if (c >= 0xe0 && c <= 0xef) {
    if (left < 3 || (p[1] & 0xc0) != 0x80 || (p[2] & 0xc0) != 0x80) return 0;
    if (c == 0xe0 && p[1] < 0xa0) return 0;   // overlong
    if (c == 0xed && p[1] >= 0xa0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (left < 4 || (p[1] & 0xc0) != 0x80 || (p[2] & 0xc0) != 0x80 || (p[3] & 0xc0) != 0x80) return 0;
    if (c == 0xf0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xf4 && p[1] >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

}  // namespace

bool TextIn::hex4(unsigned& n) {
  if (end_ - p_ < 4) {
    p_ = end_;
    return syntax_here("EOF while parsing a string");
  }
  n = 0;
  for (int i = 0; i < 4; ++i) {
    const int v = hex_value(*p_++);
    if (v < 0) return syntax_here("invalid escape");
    n = (n << 4) | static_cast<unsigned>(v);
  }
  return true;
}

bool TextIn::escape(std::string& out) {
  if (p_ >= end_) return syntax_here("EOF while parsing a string");
  const char c = *p_++;
  switch (c) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return syntax_here("invalid escape");
  }
  unsigned n = 0;
  if (!hex4(n)) return false;
  if (n >= 0xdc00 && n <= 0xdfff) return syntax_here("lone leading surrogate in hex escape");
  if (n >= 0xd800 && n <= 0xdbff) {
    if (p_ >= end_) return syntax_here("EOF while parsing a string");
    if (*p_ != '\\') return syntax_here("unexpected end of hex escape");
    ++p_;
    if (p_ >= end_) return syntax_here("EOF while parsing a string");
    if (*p_ != 'u') return syntax_here("unexpected end of hex escape");
    ++p_;
    unsigned n2 = 0;
    if (!hex4(n2)) return false;
    if (n2 < 0xdc00 || n2 > 0xdfff) return syntax_here("lone leading surrogate in hex escape");
    n = (((n - 0xd800) << 10) | (n2 - 0xdc00)) + 0x10000;
  }
  append_utf8(out, n);
  return true;
}

bool TextIn::string(std::string& out) {
  bool bad_utf8 = false;
  const char* run = p_;
  for (;;) {
    p_ = skip_plain(p_, end_);
    if (p_ >= end_) return syntax_here("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if (!room_for_text(out, static_cast<std::size_t>(p_ - run))) return false;
      out.append(run, p_);
      ++p_;
      if (bad_utf8) return syntax_here("invalid unicode code point");
      return true;
    }
    if (c == '\\') {
      // An escape adds at most 4 bytes.
      if (!room_for_text(out, static_cast<std::size_t>(p_ - run) + 4)) return false;
      out.append(run, p_);
      ++p_;
      if (!escape(out)) return false;
      run = p_;
      continue;
    }
    if (c < 0x20) {
      ++p_;
      return syntax_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    const std::size_t len = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                          reinterpret_cast<const unsigned char*>(end_));
    if (len == 0) {
      bad_utf8 = true;
      ++p_;
    } else {
      p_ += len;
    }
  }
}

bool TextIn::key(std::string_view& out) {
  const char* const start = p_;
  // Most keys hold nothing to decode: view them in place.
  p_ = skip_plain(p_, end_);
  if (p_ < end_ && *p_ == '"') {
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }
  p_ = start;
  scratch_.clear();
  if (!string(scratch_)) return false;
  out = scratch_;
  return true;
}

bool TextIn::skip_string() {
  bool bad_utf8 = false;
  for (;;) {
    p_ = skip_plain(p_, end_);
    if (p_ >= end_) return syntax_here("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      if (bad_utf8) return syntax_here("invalid unicode code point");
      return true;
    }
    if (c == '\\') {
      ++p_;
      junk_.clear();
      if (!escape(junk_)) return false;
      continue;
    }
    if (c < 0x20) {
      ++p_;
      return syntax_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    const std::size_t len = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                          reinterpret_cast<const unsigned char*>(end_));
    if (len == 0) {
      bad_utf8 = true;
      ++p_;
    } else {
      p_ += len;
    }
  }
}

bool TextIn::object_next(bool& first, std::string_view& key_out, bool& done) {
  int c = peek_ws();
  if (c == '}') {
    ++p_;
    done = true;
    return true;
  }
  done = false;
  if (!first) {
    if (c == ',') {
      ++p_;
      c = peek_ws();
    } else if (c == -1) {
      return syntax_peek("EOF while parsing an object");
    } else {
      return syntax_peek("expected `,` or `}`");
    }
  } else if (c == -1) {
    return syntax_peek("EOF while parsing an object");
  }
  first = false;
  if (c == '"') {
    ++p_;
    return key(key_out);
  }
  if (c == '}') return syntax_peek("trailing comma");
  if (c == -1) return syntax_peek("EOF while parsing a value");
  return syntax_peek("key must be a string");
}

bool TextIn::colon() {
  const int c = peek_ws();
  if (c == ':') {
    ++p_;
    return true;
  }
  if (c == -1) return syntax_peek("EOF while parsing an object");
  return syntax_peek("expected `:`");
}

bool TextIn::array_next(bool& first, bool& done) {
  int c = peek_ws();
  if (c == ']') {
    ++p_;
    done = true;
    return true;
  }
  done = false;
  if (!first) {
    if (c == ',') {
      ++p_;
      c = peek_ws();
    } else if (c == -1) {
      return syntax_peek("EOF while parsing a list");
    } else {
      return syntax_peek("expected `,` or `]`");
    }
  } else if (c == -1) {
    return syntax_peek("EOF while parsing a list");
  }
  first = false;
  if (c == ']') return syntax_peek("trailing comma");
  if (c == -1) return syntax_peek("EOF while parsing a value");
  return true;
}

bool TextIn::array_end() {
  const int c = peek_ws();
  if (c == ']') {
    ++p_;
    return true;
  }
  if (c == ',') {
    ++p_;
    if (peek_ws() == ']') return syntax_peek("trailing comma");
    return syntax_peek("trailing characters");
  }
  if (c == -1) return syntax_peek("EOF while parsing a list");
  return syntax_peek("trailing characters");
}

bool TextIn::skip() {
  const int c = peek_ws();
  switch (c) {
    case -1: return syntax_peek("EOF while parsing a value");
    case 'n': ++p_; return ident("ull");
    case 't': ++p_; return ident("rue");
    case 'f': ++p_; return ident("alse");
    case '"': ++p_; return skip_string();
    case '[': {
      if (!enter()) return false;
      bool first = true;
      for (;;) {
        bool done = false;
        if (!array_next(first, done)) return false;
        if (done) break;
        if (!skip()) return false;
      }
      leave();
      return true;
    }
    case '{': {
      if (!enter()) return false;
      bool first = true;
      for (;;) {
        bool done = false;
        std::string_view k;
        if (!object_next(first, k, done)) return false;
        if (done) break;
        if (!colon() || !skip()) return false;
      }
      leave();
      return true;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Num n;
        return number(n);
      }
      return syntax_peek("expected value");
  }
}

bool TextIn::capture(std::string_view& span) {
  peek_ws();
  const char* start = p_;
  if (!skip()) return false;
  span = std::string_view(start, static_cast<std::size_t>(p_ - start));
  return true;
}

bool TextIn::value(Value& out) {
  const int c = peek_ws();
  switch (c) {
    case -1: return syntax_peek("EOF while parsing a value");
    case 'n':
      ++p_;
      out = Value();
      return ident("ull");
    case 't':
      ++p_;
      out = Value(true);
      return ident("rue");
    case 'f':
      ++p_;
      out = Value(false);
      return ident("alse");
    case '"': {
      ++p_;
      std::string s;
      if (!string(s)) return false;
      out = Value(std::move(s));
      return true;
    }
    case '[': {
      if (!enter()) return false;
      Array a;
      bool first = true;
      for (;;) {
        bool done = false;
        if (!array_next(first, done)) return false;
        if (done) break;
        if (!room_for_one_more(a)) return false;
        a.emplace_back();
        if (!value(a.back())) return false;
      }
      leave();
      out = Value(std::move(a));
      return true;
    }
    case '{': {
      if (!enter()) return false;
      Object o;
      bool first = true;
      for (;;) {
        bool done = false;
        std::string_view k;
        if (!object_next(first, k, done)) return false;
        if (done) break;
        if (!take(kObjectEntry + (k.size() < sizeof(std::string) / 2 ? 0 : k.size() + 1 + BuildMeter::kBlock))) {
          return false;
        }
        std::string key(k);
        if (!colon()) return false;
        Value v;
        if (!value(v)) return false;
        o.insert_or_assign(std::move(key), std::move(v));
      }
      leave();
      out = Value(std::move(o));
      return true;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Num n;
        if (!number(n)) return false;
        switch (n.kind) {
          case Num::Kind::u: out = Value(static_cast<unsigned long long>(n.u)); break;
          case Num::Kind::i: out = Value(static_cast<long long>(n.i)); break;
          case Num::Kind::f: out = Value(n.f); break;
        }
        return true;
      }
      return syntax_peek("expected value");
  }
}

bool TextIn::unexpected_value(int c, std::string_view expected) {
  if (c == -1) return syntax_peek("EOF while parsing a value");
  return invalid_type_ahead(expected);
}

bool TextIn::invalid_type_ahead(std::string_view expected) {
  const int c = peek_ws();
  std::string found;
  switch (c) {
    case 'n':
      ++p_;
      if (!ident("ull")) return false;
      found = "null";
      break;
    case 't':
      ++p_;
      if (!ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++p_;
      if (!ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      ++p_;
      std::string s;
      if (!string(s)) return false;
      found = found_string(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Num n;
        if (!number(n)) return false;
        found = found_text(n);
        break;
      }
      if (c == -1) return syntax_peek("EOF while parsing a value");
      return syntax_peek("expected value");
  }
  return data_here(invalid_type(found, expected));
}

// ---------------------------------------------------------------------------------------------
// Queries

std::string decode_query_part(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  if (!text::valid_utf8(out)) return text::to_valid_utf8(out);
  return out;
}

}  // namespace detail
}  // namespace tavrel::json
