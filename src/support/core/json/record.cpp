// The record engine: reading records, unions and enumerations from text, values and queries, and
// writing them in the three forms. Types are described by TypeOps tables (json/record.hpp); everything
// here is compiled once.
#include "support/core/json/record.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <unordered_map>

#include "support/core/json/text.hpp"
#include "support/core/json/value_text.hpp"

namespace tavrel::json::detail {

// ---------------------------------------------------------------------------------------------
// Descriptions

std::string word_list(const std::vector<std::string_view>& words) {
  std::string s;
  if (words.empty()) return s;
  if (words.size() == 1) return "`" + std::string(words[0]) + "`";
  if (words.size() == 2) return "`" + std::string(words[0]) + "` or `" + std::string(words[1]) + "`";
  s = "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) s += ", ";
    s += '`';
    s += words[i];
    s += '`';
  }
  return s;
}

RecordInfo::RecordInfo(std::string_view type_name, std::string_view prefix, std::vector<FieldInfo> fs,
                       bool refuse)
    : fields(std::move(fs)), refuse_unknown(refuse) {
  // Which keys were seen is kept in one 64-bit mask.
  if (fields.size() > 64) std::abort();
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto& f = fields[i];
    f.key_compact.clear();
    append_quoted(f.key_compact, f.name);
    f.key_compact += ':';
    if (f.flatten) flatten_index = static_cast<int>(i);
    names.push_back(f.name);
  }
  key_list = word_list(names);
  rename(type_name, prefix);
}

void RecordInfo::rename(std::string_view type_name, std::string_view prefix) {
  name = std::string(type_name);
  expecting = std::string(prefix) + name;
  const std::size_t n = fields.size();
  expecting_seq = expecting + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

RecordInfo variant_record(const RecordInfo& payload, std::string_view variant_name) {
  RecordInfo r = payload;
  r.rename(variant_name, "struct variant ");
  return r;
}

void finish_union(UnionInfo& u) {
  u.expecting = "internally tagged enum " + u.name;
  u.index_expecting = "variant index 0 <= i < " + std::to_string(u.variants.size());
  std::vector<std::string_view> words;
  for (const auto& v : u.variants) words.push_back(v.word);
  u.word_list = word_list(words);
  u.tag_compact.clear();
  append_quoted(u.tag_compact, u.tag);
  u.tag_compact += ':';
}

namespace {

TypeOps scalar(Shape shape, Width width, std::string_view expecting) {
  TypeOps t{};
  t.shape = shape;
  t.width = width;
  t.expecting = expecting;
  return t;
}

}  // namespace

const TypeOps& usize_ops() {
  static const TypeOps t = scalar(Shape::integer, Width::usize, "usize");
  return t;
}

}  // namespace tavrel::json::detail

namespace tavrel::json {

using detail::Shape;
using detail::TypeOps;
using detail::Width;

#define TAVREL_JSON_SCALAR(T, shape, width, text)                          \
  template <>                                                             \
  const TypeOps& ops<T>() {                                               \
    static const TypeOps t = detail::scalar(Shape::shape, Width::width, text); \
    return t;                                                             \
  }
TAVREL_JSON_SCALAR(bool, boolean, none, "a boolean")
TAVREL_JSON_SCALAR(std::uint8_t, integer, u8, "u8")
TAVREL_JSON_SCALAR(std::uint16_t, integer, u16, "u16")
TAVREL_JSON_SCALAR(std::uint32_t, integer, u32, "u32")
TAVREL_JSON_SCALAR(std::uint64_t, integer, u64, "u64")
TAVREL_JSON_SCALAR(std::int8_t, integer, i8, "i8")
TAVREL_JSON_SCALAR(std::int16_t, integer, i16, "i16")
TAVREL_JSON_SCALAR(std::int32_t, integer, i32, "i32")
TAVREL_JSON_SCALAR(std::int64_t, integer, i64, "i64")
TAVREL_JSON_SCALAR(float, floating, f32, "f32")
TAVREL_JSON_SCALAR(double, floating, f64, "f64")
TAVREL_JSON_SCALAR(std::string, string, none, "a string")
TAVREL_JSON_SCALAR(Value, any, none, "any valid JSON value")
#undef TAVREL_JSON_SCALAR

}  // namespace tavrel::json

namespace tavrel::json::detail {

namespace {

// ---------------------------------------------------------------------------------------------
// Scalars

bool is_signed(Width w) { return w >= Width::i8 && w <= Width::i64; }

std::uint64_t width_max(Width w) {
  switch (w) {
    case Width::u8: return std::numeric_limits<std::uint8_t>::max();
    case Width::u16: return std::numeric_limits<std::uint16_t>::max();
    case Width::u32: return std::numeric_limits<std::uint32_t>::max();
    case Width::i8: return static_cast<std::uint64_t>(std::numeric_limits<std::int8_t>::max());
    case Width::i16: return static_cast<std::uint64_t>(std::numeric_limits<std::int16_t>::max());
    case Width::i32: return static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    case Width::i64: return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    default: return std::numeric_limits<std::uint64_t>::max();
  }
}

std::int64_t width_min(Width w) {
  switch (w) {
    case Width::i8: return std::numeric_limits<std::int8_t>::min();
    case Width::i16: return std::numeric_limits<std::int16_t>::min();
    case Width::i32: return std::numeric_limits<std::int32_t>::min();
    case Width::i64: return std::numeric_limits<std::int64_t>::min();
    default: return 0;
  }
}

void store_unsigned(Width w, std::uint64_t v, void* out) {
  switch (w) {
    case Width::u8: *static_cast<std::uint8_t*>(out) = static_cast<std::uint8_t>(v); break;
    case Width::u16: *static_cast<std::uint16_t*>(out) = static_cast<std::uint16_t>(v); break;
    case Width::u32: *static_cast<std::uint32_t*>(out) = static_cast<std::uint32_t>(v); break;
    case Width::u64:
    case Width::usize: *static_cast<std::uint64_t*>(out) = v; break;
    case Width::i8: *static_cast<std::int8_t*>(out) = static_cast<std::int8_t>(v); break;
    case Width::i16: *static_cast<std::int16_t*>(out) = static_cast<std::int16_t>(v); break;
    case Width::i32: *static_cast<std::int32_t*>(out) = static_cast<std::int32_t>(v); break;
    case Width::i64: *static_cast<std::int64_t*>(out) = static_cast<std::int64_t>(v); break;
    default: break;
  }
}

void store_signed(Width w, std::int64_t v, void* out) {
  switch (w) {
    case Width::i8: *static_cast<std::int8_t*>(out) = static_cast<std::int8_t>(v); break;
    case Width::i16: *static_cast<std::int16_t*>(out) = static_cast<std::int16_t>(v); break;
    case Width::i32: *static_cast<std::int32_t*>(out) = static_cast<std::int32_t>(v); break;
    case Width::i64: *static_cast<std::int64_t*>(out) = v; break;
    default: break;
  }
}

Num load_integer(Width w, const void* p) {
  Num n;
  switch (w) {
    case Width::u8: n.u = *static_cast<const std::uint8_t*>(p); break;
    case Width::u16: n.u = *static_cast<const std::uint16_t*>(p); break;
    case Width::u32: n.u = *static_cast<const std::uint32_t*>(p); break;
    case Width::u64:
    case Width::usize: n.u = *static_cast<const std::uint64_t*>(p); break;
    case Width::i8: n.kind = Num::Kind::i; n.i = *static_cast<const std::int8_t*>(p); break;
    case Width::i16: n.kind = Num::Kind::i; n.i = *static_cast<const std::int16_t*>(p); break;
    case Width::i32: n.kind = Num::Kind::i; n.i = *static_cast<const std::int32_t*>(p); break;
    case Width::i64: n.kind = Num::Kind::i; n.i = *static_cast<const std::int64_t*>(p); break;
    default: break;
  }
  return n;
}

// Stores a number read for an integer field; false with the error text when it does not fit.
bool store_integer(const TypeOps& t, const Num& n, void* out, std::string& msg) {
  switch (n.kind) {
    case Num::Kind::f:
      msg = invalid_type(found_text(n), t.expecting);
      return false;
    case Num::Kind::u:
      if (n.u > width_max(t.width)) {
        msg = invalid_value(found_text(n), t.expecting);
        return false;
      }
      store_unsigned(t.width, n.u, out);
      return true;
    case Num::Kind::i:
      if (!is_signed(t.width) || n.i < width_min(t.width)) {
        msg = invalid_value(found_text(n), t.expecting);
        return false;
      }
      store_signed(t.width, n.i, out);
      return true;
  }
  return false;
}

bool store_float(const TypeOps& t, const Num& n, void* out, std::string& msg) {
  double d = 0;
  switch (n.kind) {
    case Num::Kind::u: d = static_cast<double>(n.u); break;
    case Num::Kind::i: d = static_cast<double>(n.i); break;
    case Num::Kind::f: d = n.f; break;
  }
  if (t.width == Width::f32) {
    // A number that rounds past the 32-bit range (from halfway between the largest float and the next power of
    // two on) would be kept as an infinity, which is written as null and so would not read back: refused, as an
    // integer past its width is.
    constexpr double f32_overflow = 0x1.ffffffp+127;
    if (!(std::fabs(d) < f32_overflow)) {
      msg = invalid_value(found_text(n), t.expecting);
      return false;
    }
    *static_cast<float*>(out) = static_cast<float>(d);
  } else {
    *static_cast<double*>(out) = d;
  }
  return true;
}

bool value_number(const Value& v, Num& n) {
  switch (v.kind()) {
    case Value::Kind::u64: n.kind = Num::Kind::u; n.u = *v.as_u64(); return true;
    case Value::Kind::i64: n.kind = Num::Kind::i; n.i = *v.as_i64(); return true;
    case Value::Kind::f64: n.kind = Num::Kind::f; n.f = *v.as_f64(); return true;
    default: return false;
  }
}

bool fail(ReadError& err, std::string msg) {
  err = ReadError{};
  err.kind = ReadError::Kind::data;
  err.message = std::move(msg);
  return false;
}

// An error of kept entries: it never gets a position or a path.
void detach(ReadError& err) {
  err.detached = true;
  err.positioned = false;
  err.line = 0;
  err.column = 0;
  err.path.clear();
}

bool prefix_path(TextIn& in, std::string_view segment) {
  ReadError& err = in.error();
  if (in.mode() != Mode::text || err.detached) return false;
  if (err.path.empty()) {
    err.path = std::string(segment);
  } else {
    err.path = std::string(segment) + "." + err.path;
  }
  return false;
}

// Byte equality of two texts of the same length n, short ones compared by fixed-size loads.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  if (n >= 8 && n <= 16) {
    std::uint64_t x0, y0, x1, y1;
    std::memcpy(&x0, a, 8);
    std::memcpy(&y0, b, 8);
    std::memcpy(&x1, a + n - 8, 8);
    std::memcpy(&y1, b + n - 8, 8);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
  }
  if (n >= 4 && n < 8) {
    std::uint32_t x0, y0, x1, y1;
    std::memcpy(&x0, a, 4);
    std::memcpy(&y0, b, 4);
    std::memcpy(&x1, a + n - 4, 4);
    std::memcpy(&y1, b + n - 4, 4);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
  }
  if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  return std::memcmp(a, b, n) == 0;
}

int find_field(const RecordInfo& r, std::string_view key, std::size_t& hint) {
  const std::size_t n = r.fields.size();
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t i = hint + k;
    if (i >= n) i -= n;
    const FieldInfo& f = r.fields[i];
    if (f.name.size() == key.size() && !f.flatten && same_bytes(f.name.data(), key.data(), key.size())) {
      hint = i + 1;
      return static_cast<int>(i);
    }
  }
  return -1;
}

int find_word(const std::vector<std::string_view>& words, std::string_view w) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == w) return static_cast<int>(i);
  }
  return -1;
}

int find_variant(const UnionInfo& u, std::string_view w) {
  for (std::size_t i = 0; i < u.variants.size(); ++i) {
    if (u.variants[i].word == w) return static_cast<int>(i);
  }
  return -1;
}

// ---------------------------------------------------------------------------------------------
// Kept entries: the values of an object or array held aside (as text or as parsed values) until a
// tagged union knows its variant, or until a flattened record reads what its outer record left.

struct Entry;

struct Node {
  enum class Kind : std::uint8_t { text, value, entries, elements };
  Kind kind = Kind::text;
  std::string_view text;
  BuildMeter* meter = nullptr;  // of the read that kept the text: its later reading counts there too
  const Value* value = nullptr;
  const Entry* entries = nullptr;
  std::size_t entry_count = 0;
  const Node* elements = nullptr;
  std::size_t element_count = 0;
};

struct Entry {
  std::string_view key;
  Node node;
};

Node entries_node(const std::vector<Entry>& es) {
  Node n;
  n.kind = Node::Kind::entries;
  n.entries = es.data();
  n.entry_count = es.size();
  return n;
}

Node elements_node(const std::vector<Node>& es) {
  Node n;
  n.kind = Node::Kind::elements;
  n.elements = es.data();
  n.element_count = es.size();
  return n;
}

bool read_text_any(TextIn& in, const TypeOps& t, void* out);

struct Tree {
  Mode mode;
  ReadError& err;
};
bool read_tree_any(Tree& tr, const Value& v, const TypeOps& t, void* out);

bool read_node(ReadError& err, Mode mode, const Node& node, const TypeOps& t, void* out);

// After an object's entries: flattened members read the kept entries and absent fields get their
// rule, in declaration order. Returns 0, or -1 after a failure written to err, or 1 + the index of a
// missing required field.
int finish_fields(ReadError& err, const RecordInfo& r, void* rec, std::uint64_t seen,
                  const std::vector<Entry>* kept);

bool record_entries(ReadError& err, Mode mode, const RecordInfo& r, const Entry* es, std::size_t n,
                    void* rec) {
  std::uint64_t seen = 0;
  std::vector<Entry> kept;
  std::size_t hint = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const Entry& e = es[k];
    const int i = find_field(r, e.key, hint);
    if (i < 0) {
      if (r.refuse_unknown) return fail(err, unknown_field(e.key, r.key_list));
      if (r.flatten_index >= 0) kept.push_back(e);
      continue;
    }
    const FieldInfo& f = r.fields[static_cast<std::size_t>(i)];
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (seen & bit) return fail(err, duplicate_field(f.name));
    seen |= bit;
    if (!read_node(err, mode, e.node, f.type(), f.get(rec))) return false;
  }
  const int missing = finish_fields(err, r, rec, seen, r.flatten_index >= 0 ? &kept : nullptr);
  if (missing < 0) return false;
  if (missing > 0) return fail(err, missing_field(r.fields[static_cast<std::size_t>(missing - 1)].name));
  return true;
}

int finish_fields(ReadError& err, const RecordInfo& r, void* rec, std::uint64_t seen,
                  const std::vector<Entry>* kept) {
  for (std::size_t i = 0; i < r.fields.size(); ++i) {
    const FieldInfo& f = r.fields[i];
    if (f.flatten) {
      static const std::vector<Entry> none;
      const auto& es = kept != nullptr ? *kept : none;
      if (!record_entries(err, Mode::content, *f.type().record, es.data(), es.size(), f.get(rec))) return -1;
      continue;
    }
    if (seen & (std::uint64_t{1} << i)) continue;
    switch (f.absent) {
      case FieldInfo::Absent::required: return static_cast<int>(i) + 1;
      case FieldInfo::Absent::fill: f.fill(f.get(rec)); break;
      case FieldInfo::Absent::empty:
      case FieldInfo::Absent::keep: break;
    }
  }
  return 0;
}

// The array form from kept elements (or a parsed array).
bool record_elements(ReadError& err, Mode mode, const RecordInfo& r, const Node* es, std::size_t n, void* rec) {
  const std::size_t nf = r.fields.size();
  for (std::size_t i = 0; i < nf; ++i) {
    const FieldInfo& f = r.fields[i];
    if (i >= n) {
      if (f.absent == FieldInfo::Absent::keep) continue;
      if (f.absent == FieldInfo::Absent::fill) {
        f.fill(f.get(rec));
        continue;
      }
      return fail(err, invalid_length(n, r.expecting_seq));
    }
    if (!read_node(err, mode, es[i], f.type(), f.get(rec))) return false;
  }
  if (n > nf) {
    return fail(err, invalid_length(n, mode == Mode::content ? elements_in_sequence(nf)
                                                             : std::string("fewer elements in array")));
  }
  return true;
}

bool read_variant(ReadError& err, const UnionInfo& u, std::size_t idx, const Node& node, void* out);

bool read_tag_value(ReadError& err, Mode mode, const Value& v, const UnionInfo& u, std::size_t& idx) {
  if (const auto* s = v.if_string()) {
    const int i = find_variant(u, *s);
    if (i < 0) return fail(err, unknown_variant(*s, u.word_list));
    idx = static_cast<std::size_t>(i);
    return true;
  }
  if (mode == Mode::content && v.kind() == Value::Kind::u64) {
    const auto n = *v.as_u64();
    if (n >= u.variants.size()) return fail(err, invalid_value(found_value(v), u.index_expecting));
    idx = static_cast<std::size_t>(n);
    return true;
  }
  return fail(err, invalid_type(found_value(v), "variant identifier"));
}

bool read_tag_text(TextIn& in, const UnionInfo& u, std::size_t& idx) {
  const int c = in.peek_ws();
  if (c == '"') {
    in.bump();
    std::string_view w;
    if (!in.key(w)) return false;
    const int i = find_variant(u, w);
    if (i < 0) return in.data_here(unknown_variant(w, u.word_list));
    idx = static_cast<std::size_t>(i);
    return true;
  }
  if (in.mode() == Mode::content && c >= '0' && c <= '9') {
    Num n;
    if (!in.number(n)) return false;
    if (n.kind != Num::Kind::u) return in.data_here(invalid_type(found_text(n), "variant identifier"));
    if (n.u >= u.variants.size()) return in.data_here(invalid_value(found_text(n), u.index_expecting));
    idx = static_cast<std::size_t>(n.u);
    return true;
  }
  return in.unexpected_value(c, "variant identifier");
}

bool read_tag_node(ReadError& err, const Node& node, const UnionInfo& u, std::size_t& idx) {
  if (node.kind == Node::Kind::text) {
    TextIn in(node.text, Mode::content, err, node.meter);
    return read_tag_text(in, u, idx);
  }
  if (node.kind == Node::Kind::value) return read_tag_value(err, Mode::content, *node.value, u, idx);
  return fail(err, invalid_type(node.kind == Node::Kind::entries ? "map" : "sequence", "variant identifier"));
}

bool union_entries(ReadError& err, const UnionInfo& u, const Entry* es, std::size_t n, void* out) {
  std::vector<Entry> rest;
  rest.reserve(n);
  bool have_tag = false;
  std::size_t idx = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (es[k].key == u.tag) {
      if (have_tag) return fail(err, duplicate_field(u.tag));
      if (!read_tag_node(err, es[k].node, u, idx)) return false;
      have_tag = true;
    } else {
      rest.push_back(es[k]);
    }
  }
  if (!have_tag) return fail(err, missing_field(u.tag));
  return read_variant(err, u, idx, entries_node(rest), out);
}

bool union_elements(ReadError& err, const UnionInfo& u, const Node* es, std::size_t n, void* out) {
  if (n == 0) return fail(err, missing_field(u.tag));
  std::size_t idx = 0;
  if (!read_tag_node(err, es[0], u, idx)) return false;
  Node rest;
  rest.kind = Node::Kind::elements;
  rest.elements = es + 1;
  rest.element_count = n - 1;
  return read_variant(err, u, idx, rest, out);
}

bool read_variant(ReadError& err, const UnionInfo& u, std::size_t idx, const Node& node, void* out) {
  void* p = u.emplace(out, idx);
  const VariantInfo& v = u.variants[idx];
  switch (v.kind) {
    case VariantInfo::Kind::unit:
      if (node.kind == Node::Kind::elements && node.element_count > 0) {
        return fail(err, invalid_length(node.element_count, elements_in_sequence(0)));
      }
      return true;
    case VariantInfo::Kind::fields:
      if (node.kind == Node::Kind::entries) {
        return record_entries(err, Mode::content, v.record, node.entries, node.entry_count, p);
      }
      if (v.record.flatten_index >= 0) return fail(err, invalid_type("sequence", v.record.expecting));
      return record_elements(err, Mode::content, v.record, node.elements, node.element_count, p);
    case VariantInfo::Kind::nested:
      return read_node(err, Mode::content, node, v.payload(), p);
  }
  return true;
}

bool read_node(ReadError& err, Mode mode, const Node& node, const TypeOps& t, void* out) {
  switch (node.kind) {
    case Node::Kind::text: {
      TextIn in(node.text, Mode::content, err, node.meter);
      return read_text_any(in, t, out);
    }
    case Node::Kind::value: {
      Tree tr{mode, err};
      return read_tree_any(tr, *node.value, t, out);
    }
    case Node::Kind::entries:
      if (t.shape == Shape::record) {
        return record_entries(err, Mode::content, *t.record, node.entries, node.entry_count, out);
      }
      if (t.shape == Shape::tagged) return union_entries(err, *t.tagged, node.entries, node.entry_count, out);
      return fail(err, invalid_type("map", t.expecting));
    case Node::Kind::elements:
      if (t.shape == Shape::record && t.record->flatten_index < 0) {
        return record_elements(err, Mode::content, *t.record, node.elements, node.element_count, out);
      }
      if (t.shape == Shape::tagged) return union_elements(err, *t.tagged, node.elements, node.element_count, out);
      return fail(err, invalid_type("sequence", t.expecting));
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Reading text

// The heap block of a string of this length beyond the string itself: none while it fits in place.
std::size_t heap_of(std::string_view text) {
  return text.size() < sizeof(std::string) / 2 ? 0 : text.size() + 1 + BuildMeter::kBlock;
}

// Room for a key kept aside in a deque (when it had to be copied out of the text).
bool take_kept_key(TextIn& in, const std::string& owned) {
  return owned.empty() || in.take(sizeof(std::string) + heap_of(owned));
}

// Room for one more element of a list the read fills, taken (and reserved) before the list would grow.
bool room_for_element(TextIn& in, const TypeOps& list, void* out) {
  if (!in.metered()) return true;
  const std::size_t cap = list.capacity(out);
  if (list.size(out) < cap) return true;
  const std::size_t more = cap == 0 ? 1 : 2 * cap;
  if (!in.take(more * list.element_size + BuildMeter::kBlock)) return false;
  list.reserve(out, more);
  return true;
}

bool record_object_text(TextIn& in, const RecordInfo& r, void* rec) {
  std::uint64_t seen = 0;
  std::vector<Entry> kept;
  std::deque<std::string> kept_keys;
  std::size_t hint = 0;
  bool first = true;
  for (;;) {
    bool done = false;
    std::string_view key;
    if (!in.object_next(first, key, done)) return false;
    if (done) break;
    const int i = find_field(r, key, hint);
    if (i < 0) {
      if (r.refuse_unknown) return in.data_structural(unknown_field(key, r.key_list), '}');
      std::string owned;
      const std::string_view k = in.stable(key, owned);
      if (!in.colon()) return false;
      if (r.flatten_index >= 0) {
        if (!in.room_for_one_more(kept) || !take_kept_key(in, owned)) return false;
        Entry e;
        e.key = owned.empty() ? k : std::string_view(kept_keys.emplace_back(std::move(owned)));
        if (!in.capture(e.node.text)) return prefix_path(in, e.key);
        e.node.meter = in.meter();
        kept.push_back(e);
      } else if (!in.skip()) {
        return prefix_path(in, k);
      }
      continue;
    }
    const FieldInfo& f = r.fields[static_cast<std::size_t>(i)];
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (seen & bit) return in.data_structural(duplicate_field(f.name), '}');
    seen |= bit;
    if (!in.colon()) return false;
    if (!read_text_any(in, f.type(), f.get(rec))) return prefix_path(in, f.name);
  }
  const int missing = finish_fields(in.error(), r, rec, seen, r.flatten_index >= 0 ? &kept : nullptr);
  if (missing < 0) {
    in.place_here();
    return false;
  }
  if (missing > 0) return in.data_here(missing_field(r.fields[static_cast<std::size_t>(missing - 1)].name));
  return true;
}

bool record_array_text(TextIn& in, const RecordInfo& r, void* rec) {
  bool first = true;
  std::size_t count = 0;
  const std::size_t nf = r.fields.size();
  for (std::size_t i = 0; i < nf; ++i) {
    const FieldInfo& f = r.fields[i];
    bool done = false;
    if (!in.array_next(first, done)) return false;
    if (done) {
      for (std::size_t j = i; j < nf; ++j) {
        const FieldInfo& g = r.fields[j];
        if (g.absent == FieldInfo::Absent::keep) continue;
        if (g.absent == FieldInfo::Absent::fill) {
          g.fill(g.get(rec));
          continue;
        }
        return in.data_here(invalid_length(count, r.expecting_seq));
      }
      return true;
    }
    if (!read_text_any(in, f.type(), f.get(rec))) return prefix_path(in, std::to_string(i));
    ++count;
  }
  if (in.mode() == Mode::content) {
    std::size_t total = count;
    for (;;) {
      bool done = false;
      if (!in.array_next(first, done)) return false;
      if (done) break;
      if (!in.skip()) return false;
      ++total;
    }
    if (total > nf) return in.data_here(invalid_length(total, elements_in_sequence(nf)));
    return true;
  }
  return in.array_end();
}

bool read_record_text(TextIn& in, const RecordInfo& r, void* rec) {
  const int c = in.peek_ws();
  if (c == '{') {
    if (!in.enter() || !record_object_text(in, r, rec)) return false;
    in.leave();
    return true;
  }
  if (c == '[' && r.flatten_index < 0) {
    if (!in.enter() || !record_array_text(in, r, rec)) return false;
    in.leave();
    return true;
  }
  return in.unexpected_value(c, r.expecting);
}

bool read_union_text(TextIn& in, const UnionInfo& u, void* out) {
  const int c = in.peek_ws();
  if (c == '{') {
    if (!in.enter()) return false;
    std::vector<Entry> kept;
    std::deque<std::string> kept_keys;
    bool have_tag = false;
    std::size_t idx = 0;
    bool first = true;
    for (;;) {
      bool done = false;
      std::string_view key;
      if (!in.object_next(first, key, done)) return false;
      if (done) break;
      if (key == u.tag) {
        if (have_tag) return in.data_structural(duplicate_field(u.tag), '}');
        if (!in.colon()) return false;
        if (!read_tag_text(in, u, idx)) return prefix_path(in, u.tag);
        have_tag = true;
        continue;
      }
      std::string owned;
      Entry e;
      e.key = in.stable(key, owned);
      if (!in.room_for_one_more(kept) || !take_kept_key(in, owned)) return false;
      if (!owned.empty()) e.key = kept_keys.emplace_back(std::move(owned));
      if (!in.colon()) return false;
      if (!in.capture(e.node.text)) return prefix_path(in, e.key);
      e.node.meter = in.meter();
      kept.push_back(e);
    }
    in.leave();
    if (!have_tag) return in.data_here(missing_field(u.tag));
    if (!read_variant(in.error(), u, idx, entries_node(kept), out)) {
      detach(in.error());
      return false;
    }
    return true;
  }
  if (c == '[') {
    if (!in.enter()) return false;
    bool first = true;
    bool done = false;
    if (!in.array_next(first, done)) return false;
    if (done) return in.data_here(missing_field(u.tag));
    std::size_t idx = 0;
    if (!read_tag_text(in, u, idx)) return prefix_path(in, "0");
    std::vector<Node> rest;
    for (;;) {
      if (!in.array_next(first, done)) return false;
      if (done) break;
      Node n;
      if (!in.room_for_one_more(rest)) return false;
      if (!in.capture(n.text)) return prefix_path(in, std::to_string(rest.size() + 1));
      n.meter = in.meter();
      rest.push_back(n);
    }
    in.leave();
    if (!read_variant(in.error(), u, idx, elements_node(rest), out)) {
      detach(in.error());
      return false;
    }
    return true;
  }
  return in.unexpected_value(c, u.expecting);
}

bool read_enum_tree(Tree& tr, const Value& v, const EnumInfo& e, void* out);

bool read_enum_text(TextIn& in, const EnumInfo& e, void* out) {
  if (in.mode() == Mode::content) {
    Value v;
    if (!in.value(v)) return false;
    Tree tr{Mode::content, in.error()};
    return read_enum_tree(tr, v, e, out);
  }
  int c = in.peek_ws();
  if (c == '"') {
    in.bump();
    std::string_view w;
    if (!in.key(w)) return false;
    const int i = find_word(e.words, w);
    if (i < 0) return in.data_here(unknown_variant(w, e.word_list));
    e.store(out, static_cast<std::size_t>(i));
    return true;
  }
  if (c == '{') {
    // {"word": null}; a map with any other number of keys is a data error, placed at its closing brace.
    if (!in.enter()) return false;
    bool first = true;
    bool done = false;
    std::string_view w;
    if (!in.object_next(first, w, done)) return false;
    int i = -1;
    if (!done) {
      i = find_word(e.words, w);
      if (i < 0) return in.data_here(unknown_variant(w, e.word_list));
      if (!in.colon()) return false;
      c = in.peek_ws();
      if (c != 'n') return in.unexpected_value(c, "unit");
      in.bump();
      if (!in.ident("ull")) return false;
      if (!in.object_next(first, w, done)) return false;
      while (!done) {
        if (!in.colon() || !in.skip() || !in.object_next(first, w, done)) return false;
        i = -1;
      }
    }
    in.leave();
    if (i < 0) return in.data_here(invalid_value("map", "map with a single key"));
    e.store(out, static_cast<std::size_t>(i));
    return true;
  }
  return in.unexpected_value(c, e.expecting);
}

bool read_text_any(TextIn& in, const TypeOps& t, void* out) {
  switch (t.shape) {
    case Shape::boolean: {
      const int c = in.peek_ws();
      if (c == 't') {
        in.bump();
        if (!in.ident("rue")) return false;
        *static_cast<bool*>(out) = true;
        return true;
      }
      if (c == 'f') {
        in.bump();
        if (!in.ident("alse")) return false;
        *static_cast<bool*>(out) = false;
        return true;
      }
      return in.unexpected_value(c, t.expecting);
    }
    case Shape::integer:
    case Shape::floating: {
      const int c = in.peek_ws();
      if (c == '-' || (c >= '0' && c <= '9')) {
        Num n;
        if (!in.number(n)) return false;
        std::string msg;
        if (t.shape == Shape::floating) {
          if (!store_float(t, n, out, msg)) return in.data_here(std::move(msg));
          return true;
        }
        if (!store_integer(t, n, out, msg)) return in.data_here(std::move(msg));
        return true;
      }
      return in.unexpected_value(c, t.expecting);
    }
    case Shape::string: {
      const int c = in.peek_ws();
      if (c == '"') {
        in.bump();
        auto& s = *static_cast<std::string*>(out);
        s.clear();
        return in.string(s);
      }
      return in.unexpected_value(c, t.expecting);
    }
    case Shape::any: return in.value(*static_cast<Value*>(out));
    case Shape::optional:
    case Shape::patch: {
      if (in.peek_ws() == 'n') {
        in.bump();
        if (!in.ident("ull")) return false;
        t.reset(out);
        return true;
      }
      return read_text_any(in, t.inner(), t.emplace(out));
    }
    case Shape::list: {
      const int c = in.peek_ws();
      if (c != '[') return in.unexpected_value(c, t.expecting);
      if (!in.enter()) return false;
      t.reset(out);
      const TypeOps& inner = t.inner();
      bool first = true;
      for (std::size_t i = 0;; ++i) {
        bool done = false;
        if (!in.array_next(first, done)) return false;
        if (done) break;
        if (!room_for_element(in, t, out)) return prefix_path(in, std::to_string(i));
        if (!read_text_any(in, inner, t.emplace(out))) return prefix_path(in, std::to_string(i));
      }
      in.leave();
      return true;
    }
    case Shape::map: {
      const int c = in.peek_ws();
      if (c != '{') return in.unexpected_value(c, t.expecting);
      if (!in.enter()) return false;
      t.reset(out);
      const TypeOps& inner = t.inner();
      bool first = true;
      for (;;) {
        bool done = false;
        std::string_view key;
        if (!in.object_next(first, key, done)) return false;
        if (done) break;
        if (!in.take(t.element_size + BuildMeter::kBlock + heap_of(key))) return false;
        std::string k(key);
        if (!in.colon()) return false;
        if (!read_text_any(in, inner, t.slot(out, k))) return prefix_path(in, k);
      }
      in.leave();
      return true;
    }
    case Shape::record: return read_record_text(in, *t.record, out);
    case Shape::tagged: return read_union_text(in, *t.tagged, out);
    case Shape::enumeration: return read_enum_text(in, *t.enumeration, out);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Reading values

std::vector<Entry> object_entries(const Object& o) {
  std::vector<Entry> es;
  es.reserve(o.size());
  for (const auto& [k, v] : o) {
    Entry e;
    e.key = k;
    e.node.kind = Node::Kind::value;
    e.node.value = &v;
    es.push_back(e);
  }
  return es;
}

std::vector<Node> array_nodes(const Array& a) {
  std::vector<Node> ns;
  ns.reserve(a.size());
  for (const auto& v : a) {
    Node n;
    n.kind = Node::Kind::value;
    n.value = &v;
    ns.push_back(n);
  }
  return ns;
}

bool read_enum_tree(Tree& tr, const Value& v, const EnumInfo& e, void* out) {
  if (const auto* s = v.if_string()) {
    const int i = find_word(e.words, *s);
    if (i < 0) return fail(tr.err, unknown_variant(*s, e.word_list));
    e.store(out, static_cast<std::size_t>(i));
    return true;
  }
  if (tr.mode == Mode::content && v.kind() == Value::Kind::u64) {
    const auto n = *v.as_u64();
    if (n >= e.words.size()) {
      return fail(tr.err, invalid_value(found_value(v), "variant index 0 <= i < " + std::to_string(e.words.size())));
    }
    e.store(out, static_cast<std::size_t>(n));
    return true;
  }
  if (const auto* o = v.if_object()) {
    if (o->size() != 1) return fail(tr.err, invalid_value("map", "map with a single key"));
    const auto& [k, inner] = *o->begin();
    const int i = find_word(e.words, k);
    if (i < 0) return fail(tr.err, unknown_variant(k, e.word_list));
    const bool unit = inner.is_null() || (tr.mode == Mode::content && inner.is_object() && inner.size() == 0);
    if (!unit) return fail(tr.err, invalid_type(found_value(inner), "unit"));
    e.store(out, static_cast<std::size_t>(i));
    return true;
  }
  return fail(tr.err, invalid_type(found_value(v), tr.mode == Mode::content ? "string or map" : e.expecting));
}

bool read_tree_any(Tree& tr, const Value& v, const TypeOps& t, void* out) {
  switch (t.shape) {
    case Shape::boolean:
      if (const bool* b = v.if_bool()) {
        *static_cast<bool*>(out) = *b;
        return true;
      }
      return fail(tr.err, invalid_type(found_value(v), t.expecting));
    case Shape::integer:
    case Shape::floating: {
      Num n;
      if (!value_number(v, n)) return fail(tr.err, invalid_type(found_value(v), t.expecting));
      std::string msg;
      if (t.shape == Shape::floating) {
        if (!store_float(t, n, out, msg)) return fail(tr.err, std::move(msg));
        return true;
      }
      if (!store_integer(t, n, out, msg)) return fail(tr.err, std::move(msg));
      return true;
    }
    case Shape::string:
      if (const auto* s = v.if_string()) {
        *static_cast<std::string*>(out) = *s;
        return true;
      }
      return fail(tr.err, invalid_type(found_value(v), t.expecting));
    case Shape::any: *static_cast<Value*>(out) = v; return true;
    case Shape::optional:
    case Shape::patch:
      if (v.is_null()) {
        t.reset(out);
        return true;
      }
      return read_tree_any(tr, v, t.inner(), t.emplace(out));
    case Shape::list: {
      const auto* a = v.if_array();
      if (a == nullptr) return fail(tr.err, invalid_type(found_value(v), t.expecting));
      t.reset(out);
      const TypeOps& inner = t.inner();
      for (const auto& e : *a) {
        if (!read_tree_any(tr, e, inner, t.emplace(out))) return false;
      }
      return true;
    }
    case Shape::map: {
      const auto* o = v.if_object();
      if (o == nullptr) return fail(tr.err, invalid_type(found_value(v), t.expecting));
      t.reset(out);
      const TypeOps& inner = t.inner();
      for (const auto& [k, e] : *o) {
        if (!read_tree_any(tr, e, inner, t.slot(out, k))) return false;
      }
      return true;
    }
    case Shape::record: {
      const RecordInfo& r = *t.record;
      if (const auto* o = v.if_object()) {
        const auto es = object_entries(*o);
        return record_entries(tr.err, tr.mode, r, es.data(), es.size(), out);
      }
      if (const auto* a = v.if_array(); a != nullptr && r.flatten_index < 0) {
        const auto ns = array_nodes(*a);
        return record_elements(tr.err, tr.mode, r, ns.data(), ns.size(), out);
      }
      return fail(tr.err, invalid_type(found_value(v), r.expecting));
    }
    case Shape::tagged: {
      const UnionInfo& u = *t.tagged;
      if (const auto* o = v.if_object()) {
        std::vector<Entry> rest;
        bool have_tag = false;
        std::size_t idx = 0;
        for (const auto& [k, e] : *o) {
          if (k == u.tag) {
            if (!read_tag_value(tr.err, tr.mode, e, u, idx)) return false;
            have_tag = true;
            continue;
          }
          Entry en;
          en.key = k;
          en.node.kind = Node::Kind::value;
          en.node.value = &e;
          rest.push_back(en);
        }
        if (!have_tag) return fail(tr.err, missing_field(u.tag));
        return read_variant(tr.err, u, idx, entries_node(rest), out);
      }
      if (const auto* a = v.if_array()) {
        if (a->empty()) return fail(tr.err, missing_field(u.tag));
        std::size_t idx = 0;
        if (!read_tag_value(tr.err, tr.mode, a->front(), u, idx)) return false;
        std::vector<Node> rest;
        for (std::size_t i = 1; i < a->size(); ++i) {
          Node n;
          n.kind = Node::Kind::value;
          n.value = &(*a)[i];
          rest.push_back(n);
        }
        return read_variant(tr.err, u, idx, elements_node(rest), out);
      }
      return fail(tr.err, invalid_type(found_value(v), u.expecting));
    }
    case Shape::enumeration: return read_enum_tree(tr, v, *t.enumeration, out);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Reading queries

// An integer as str::parse reads it: an optional "+" (or "-" for signed types), then digits only.
bool parse_query_integer(const TypeOps& t, std::string_view s, void* out, std::string& msg) {
  if (s.empty()) {
    msg = "cannot parse integer from empty string";
    return false;
  }
  const bool sign_ok = is_signed(t.width);
  bool negative = false;
  std::size_t i = 0;
  if (s[0] == '+' || (s[0] == '-' && sign_ok)) {
    if (s.size() == 1) {
      msg = "invalid digit found in string";
      return false;
    }
    negative = s[0] == '-';
    i = 1;
  }
  const std::uint64_t max = width_max(t.width);
  const std::uint64_t min_mag = sign_ok ? static_cast<std::uint64_t>(-(width_min(t.width) + 1)) + 1 : 0;
  std::uint64_t mag = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') {
      msg = "invalid digit found in string";
      return false;
    }
    const auto d = static_cast<std::uint64_t>(c - '0');
    const std::uint64_t limit = negative ? min_mag : max;
    if (mag > (limit - d) / 10) {
      msg = negative ? "number too small to fit in target type" : "number too large to fit in target type";
      return false;
    }
    mag = mag * 10 + d;
  }
  if (negative) {
    store_signed(t.width, static_cast<std::int64_t>(~mag + 1), out);
  } else {
    store_unsigned(t.width, mag, out);
  }
  return true;
}

bool parse_query_float(const TypeOps& t, std::string_view s, void* out, std::string& msg) {
  if (s.empty()) {
    msg = "cannot parse float from empty string";
    return false;
  }
  std::string_view body = s;
  if (body[0] == '+') body.remove_prefix(1);
  double d = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), d);
  if (body.empty() || r.ptr != body.data() + body.size() ||
      (r.ec != std::errc{} && r.ec != std::errc::result_out_of_range)) {
    msg = "invalid float literal";
    return false;
  }
  Num n;
  n.kind = Num::Kind::f;
  n.f = d;
  return store_float(t, n, out, msg);
}

bool query_value(ReadError& err, const TypeOps& t, std::string_view s, void* out) {
  std::string msg;
  switch (t.shape) {
    case Shape::optional:
    case Shape::patch: return query_value(err, t.inner(), s, t.emplace(out));
    case Shape::string: *static_cast<std::string*>(out) = std::string(s); return true;
    case Shape::boolean:
      if (s == "true" || s == "false") {
        *static_cast<bool*>(out) = s == "true";
        return true;
      }
      return fail(err, "provided string was not `true` or `false`");
    case Shape::integer:
      if (!parse_query_integer(t, s, out, msg)) return fail(err, std::move(msg));
      return true;
    case Shape::floating:
      if (!parse_query_float(t, s, out, msg)) return fail(err, std::move(msg));
      return true;
    case Shape::enumeration: {
      const EnumInfo& e = *t.enumeration;
      const int i = find_word(e.words, s);
      if (i < 0) return fail(err, unknown_variant(s, e.word_list));
      e.store(out, static_cast<std::size_t>(i));
      return true;
    }
    case Shape::any: *static_cast<Value*>(out) = Value(s); return true;
    default: return fail(err, "unsupported value");
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

struct Out {
  Sink& s;
  bool pretty;
  int indent = 0;
  bool value_form = false;  // sorted keys and widened floats, as the value form writes
};

inline void entry_start(Out& o, bool& any) {
  if (any) o.s.put(',');
  any = true;
  if (o.pretty) put_newline(o.s, o.indent);
}

void write_any(Out& o, const TypeOps& t, const void* p);

// Whether a member stands in its object: a kept three-state member and an empty one marked omit_empty do not.
inline bool present(const FieldInfo& f, const TypeOps& t, const void* m) {
  if (t.shape == Shape::patch) return t.state(m) != 0;
  return !(f.omit_empty && t.shape == Shape::optional && t.get(m) == nullptr);
}

void write_fields(Out& o, bool& any, const RecordInfo& r, const void* rec) {
  for (const FieldInfo& f : r.fields) {
    const void* m = f.cget(rec);
    const TypeOps& t = f.type();
    if (f.flatten) {
      write_fields(o, any, *t.record, m);
      continue;
    }
    if (!present(f, t, m)) continue;
    entry_start(o, any);
    o.s.put(f.key_compact);
    if (o.pretty) o.s.put(' ');
    write_any(o, t, m);
  }
}

void write_union_entries(Out& o, bool& any, const UnionInfo& u, const void* p) {
  const VariantInfo& v = u.variants[u.index(p)];
  entry_start(o, any);
  o.s.put(u.tag_compact);
  if (o.pretty) o.s.put(' ');
  put_quoted(o.s, v.word);
  switch (v.kind) {
    case VariantInfo::Kind::unit: break;
    case VariantInfo::Kind::fields: write_fields(o, any, v.record, u.get(p)); break;
    case VariantInfo::Kind::nested: write_union_entries(o, any, *v.payload().tagged, u.get(p)); break;
  }
}

struct MapCtx {
  Out* o;
  const TypeOps* inner;
  bool any;
};

// The value form's objects, written in key order. A record without flattened members has its order ready;
// maps, unions and records with flattened members gather their entries first. A key met twice keeps the last
// entry, as the value form's object does.
struct Member {
  std::string_view key;
  const std::string* compact = nullptr;  // "\"key\":" when known
  const TypeOps* t = nullptr;            // nullptr: the tag, written as `word`
  const void* p = nullptr;
  std::string_view word;
};

void gather_fields(std::vector<Member>& ms, const RecordInfo& r, const void* rec);

void gather_union(std::vector<Member>& ms, const UnionInfo& u, const void* p) {
  const VariantInfo& v = u.variants[u.index(p)];
  ms.push_back(Member{u.tag, &u.tag_compact, nullptr, nullptr, v.word});
  switch (v.kind) {
    case VariantInfo::Kind::unit: break;
    case VariantInfo::Kind::fields: gather_fields(ms, v.record, u.get(p)); break;
    case VariantInfo::Kind::nested: gather_union(ms, *v.payload().tagged, u.get(p)); break;
  }
}

void gather_fields(std::vector<Member>& ms, const RecordInfo& r, const void* rec) {
  for (const FieldInfo& f : r.fields) {
    const void* m = f.cget(rec);
    const TypeOps& t = f.type();
    if (f.flatten) {
      gather_fields(ms, *t.record, m);
      continue;
    }
    if (present(f, t, m)) ms.push_back(Member{f.name, &f.key_compact, &t, m, {}});
  }
}

void write_members(Out& o, std::vector<Member>& ms) {
  std::stable_sort(ms.begin(), ms.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
  bool any = false;
  o.s.put('{');
  for (std::size_t i = 0; i < ms.size(); ++i) {
    if (i + 1 < ms.size() && ms[i + 1].key == ms[i].key) continue;
    const Member& m = ms[i];
    entry_start(o, any);
    if (m.compact != nullptr) {
      o.s.put(*m.compact);
    } else {
      put_quoted(o.s, m.key);
      o.s.put(':');
    }
    if (m.t == nullptr) put_quoted(o.s, m.word);
    else write_any(o, *m.t, m.p);
  }
  o.s.put('}');
}

// A record's field indexes in the byte order of their keys, worked out once per record and thread.
const std::vector<std::uint8_t>& sorted_fields(const RecordInfo& r) {
  thread_local std::unordered_map<const RecordInfo*, std::vector<std::uint8_t>> orders;
  auto [at, fresh] = orders.try_emplace(&r);
  if (fresh) {
    std::vector<std::uint8_t>& order = at->second;
    order.resize(r.fields.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint8_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint8_t a, std::uint8_t b) { return r.fields[a].name < r.fields[b].name; });
  }
  return at->second;
}

void write_sorted_record(Out& o, const RecordInfo& r, const void* rec) {
  if (r.flatten_index >= 0) {
    std::vector<Member> ms;
    gather_fields(ms, r, rec);
    write_members(o, ms);
    return;
  }
  bool any = false;
  o.s.put('{');
  for (const std::uint8_t i : sorted_fields(r)) {
    const FieldInfo& f = r.fields[i];
    const void* m = f.cget(rec);
    const TypeOps& t = f.type();
    if (!present(f, t, m)) continue;
    entry_start(o, any);
    o.s.put(f.key_compact);
    write_any(o, t, m);
  }
  o.s.put('}');
}

// The value form of one object-shaped member (map, record or union).
void write_sorted_object(Out& o, const TypeOps& t, const void* p) {
  if (t.shape == Shape::record) {
    write_sorted_record(o, *t.record, p);
    return;
  }
  std::vector<Member> ms;
  if (t.shape == Shape::tagged) {
    gather_union(ms, *t.tagged, p);
  } else {
    struct Ctx {
      std::vector<Member>* ms;
      const TypeOps* inner;
    } ctx{&ms, &t.inner()};
    t.each(p, &ctx, [](void* c, std::string_view key, const void* value) {
      auto& m = *static_cast<Ctx*>(c);
      m.ms->push_back(Member{key, nullptr, m.inner, value, {}});
    });
  }
  write_members(o, ms);
}

void write_any(Out& o, const TypeOps& t, const void* p) {
  switch (t.shape) {
    case Shape::boolean:
      if (*static_cast<const bool*>(p)) o.s.put("true", 4);
      else o.s.put("false", 5);
      return;
    case Shape::integer: {
      const Num n = load_integer(t.width, p);
      if (n.kind == Num::Kind::u) put_number(o.s, n.u);
      else put_number(o.s, n.i);
      return;
    }
    case Shape::floating:
      if (t.width == Width::f32 && !o.value_form) put_number(o.s, *static_cast<const float*>(p));
      else if (t.width == Width::f32) put_number(o.s, static_cast<double>(*static_cast<const float*>(p)));
      else put_number(o.s, *static_cast<const double*>(p));
      return;
    case Shape::string: put_quoted(o.s, *static_cast<const std::string*>(p)); return;
    case Shape::any: put_value(o.s, *static_cast<const Value*>(p), o.pretty, o.indent); return;
    case Shape::optional:
    case Shape::patch: {
      const void* v = t.get(p);
      if (v == nullptr) o.s.put("null", 4);
      else write_any(o, t.inner(), v);
      return;
    }
    case Shape::list: {
      const std::size_t n = t.size(p);
      const TypeOps& inner = t.inner();
      o.s.put('[');
      ++o.indent;
      for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) o.s.put(',');
        if (o.pretty) put_newline(o.s, o.indent);
        write_any(o, inner, t.element(p, i));
      }
      --o.indent;
      if (o.pretty && n > 0) put_newline(o.s, o.indent);
      o.s.put(']');
      return;
    }
    case Shape::map: {
      if (o.value_form) {
        write_sorted_object(o, t, p);
        return;
      }
      MapCtx ctx{&o, &t.inner(), false};
      o.s.put('{');
      ++o.indent;
      t.each(p, &ctx, [](void* c, std::string_view key, const void* value) {
        auto& m = *static_cast<MapCtx*>(c);
        entry_start(*m.o, m.any);
        put_quoted(m.o->s, key);
        if (m.o->pretty) m.o->s.put(": ", 2);
        else m.o->s.put(':');
        write_any(*m.o, *m.inner, value);
      });
      --o.indent;
      if (o.pretty && ctx.any) put_newline(o.s, o.indent);
      o.s.put('}');
      return;
    }
    case Shape::record:
    case Shape::tagged: {
      if (o.value_form) {
        write_sorted_object(o, t, p);
        return;
      }
      bool any = false;
      o.s.put('{');
      ++o.indent;
      if (t.shape == Shape::record) write_fields(o, any, *t.record, p);
      else write_union_entries(o, any, *t.tagged, p);
      --o.indent;
      if (o.pretty && any) put_newline(o.s, o.indent);
      o.s.put('}');
      return;
    }
    case Shape::enumeration: {
      const EnumInfo& e = *t.enumeration;
      put_quoted(o.s, e.words[e.load(p)]);
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The value form

Value value_of(const TypeOps& t, const void* p);

void fields_to_object(Object& obj, const RecordInfo& r, const void* rec) {
  for (const FieldInfo& f : r.fields) {
    const void* m = f.cget(rec);
    const TypeOps& t = f.type();
    if (f.flatten) {
      fields_to_object(obj, *t.record, m);
      continue;
    }
    if (!present(f, t, m)) continue;
    obj.insert_or_assign(std::string(f.name), value_of(t, m));
  }
}

void union_to_object(Object& obj, const UnionInfo& u, const void* p) {
  const VariantInfo& v = u.variants[u.index(p)];
  obj.insert_or_assign(std::string(u.tag), Value(v.word));
  switch (v.kind) {
    case VariantInfo::Kind::unit: break;
    case VariantInfo::Kind::fields: fields_to_object(obj, v.record, u.get(p)); break;
    case VariantInfo::Kind::nested: union_to_object(obj, *v.payload().tagged, u.get(p)); break;
  }
}

Value value_of(const TypeOps& t, const void* p) {
  switch (t.shape) {
    case Shape::boolean: return Value(*static_cast<const bool*>(p));
    case Shape::integer: {
      const Num n = load_integer(t.width, p);
      if (n.kind == Num::Kind::u) return Value(static_cast<unsigned long long>(n.u));
      return Value(static_cast<long long>(n.i));
    }
    case Shape::floating:
      if (t.width == Width::f32) return Value(static_cast<double>(*static_cast<const float*>(p)));
      return Value(*static_cast<const double*>(p));
    case Shape::string: return Value(*static_cast<const std::string*>(p));
    case Shape::any: return *static_cast<const Value*>(p);
    case Shape::optional:
    case Shape::patch: {
      const void* v = t.get(p);
      return v == nullptr ? Value() : value_of(t.inner(), v);
    }
    case Shape::list: {
      Array a;
      const std::size_t n = t.size(p);
      a.reserve(n);
      const TypeOps& inner = t.inner();
      for (std::size_t i = 0; i < n; ++i) a.push_back(value_of(inner, t.element(p, i)));
      return Value(std::move(a));
    }
    case Shape::map: {
      struct Ctx {
        Object obj;
        const TypeOps* inner;
      } ctx{{}, &t.inner()};
      t.each(p, &ctx, [](void* c, std::string_view key, const void* value) {
        auto& m = *static_cast<Ctx*>(c);
        m.obj.insert_or_assign(std::string(key), value_of(*m.inner, value));
      });
      return Value(std::move(ctx.obj));
    }
    case Shape::record: {
      Object obj;
      fields_to_object(obj, *t.record, p);
      return Value(std::move(obj));
    }
    case Shape::tagged: {
      Object obj;
      union_to_object(obj, *t.tagged, p);
      return Value(std::move(obj));
    }
    case Shape::enumeration: {
      const EnumInfo& e = *t.enumeration;
      return Value(e.words[e.load(p)]);
    }
  }
  return Value();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Entry points

bool read_text(std::string_view text, const TypeOps& t, void* out, ReadError& err, BuildRoom* room) {
  std::optional<BuildMeter> meter;
  if (room != nullptr) meter.emplace(*room);
  TextIn in(text, Mode::text, err, meter ? &*meter : nullptr);
  if (!read_text_any(in, t, out)) return false;
  if (in.peek_ws() != -1) return in.syntax_peek("trailing characters");
  return true;
}

bool read_value(const Value& v, const TypeOps& t, void* out, ReadError& err) {
  Tree tr{Mode::value, err};
  return read_tree_any(tr, v, t, out);
}

bool read_query(std::string_view query, const TypeOps& t, void* out, ReadError& err) {
  if (t.shape != Shape::record) return fail(err, "unsupported value");
  const RecordInfo& r = *t.record;
  std::uint64_t seen = 0;
  std::size_t hint = 0;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view pair = query.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string key = decode_query_part(pair.substr(0, eq));
    const std::string value = eq == std::string_view::npos ? std::string() : decode_query_part(pair.substr(eq + 1));
    const int i = find_field(r, key, hint);
    if (i < 0) {
      if (r.refuse_unknown) return fail(err, unknown_field(key, r.key_list));
      continue;
    }
    const FieldInfo& f = r.fields[static_cast<std::size_t>(i)];
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (seen & bit) return fail(err, duplicate_field(f.name));
    seen |= bit;
    if (!query_value(err, f.type(), value, f.get(out))) return false;
  }
  const int missing = finish_fields(err, r, out, seen, nullptr);
  if (missing < 0) return false;
  if (missing > 0) return fail(err, missing_field(r.fields[static_cast<std::size_t>(missing - 1)].name));
  return true;
}

void write_text(std::string& out, const TypeOps& t, const void* in, bool pretty) {
  Sink sink(out);
  Out o{sink, pretty, 0};
  write_any(o, t, in);
}

void write_value_text(std::string& out, const TypeOps& t, const void* in) {
  Sink sink(out);
  Out o{sink, false, 0, true};
  write_any(o, t, in);
}

Value to_value(const TypeOps& t, const void* in) { return value_of(t, in); }

}  // namespace tavrel::json::detail
