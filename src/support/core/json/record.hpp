#pragma once
// Records, enumerations and tagged unions read from and written to JSON, from one description each.
//
// Declaring a record (outside the struct, in a header of the layer that owns it, at global scope — the
// description and the two macros cannot stand inside another namespace such as tavrel::domain):
//
//   struct Location { double lat = 0; double lon = 0; std::optional<double> accuracy_m;
//                     std::optional<std::string> label; bool precise = true; };
//
//   template <> struct tavrel::json::Describe<Location> {
//     static constexpr std::string_view name = "Location";        // used in error texts
//     static constexpr auto fields = std::tuple{
//         json::field("lat", &Location::lat),                      // required
//         json::field("lon", &Location::lon),
//         json::field("accuracy_m", &Location::accuracy_m, json::omit_empty),  // left out when empty
//         json::field("label", &Location::label),                  // optional, written as null when empty
//         json::field("precise", &Location::precise, json::with_default),  // absent: keeps `true`
//     };
//     // static constexpr bool refuse_unknown = true;             // fail on keys it does not know
//   };
//   TAVREL_JSON_DECLARE(Location)   // in the header, after the description
//   TAVREL_JSON_DEFINE(Location)    // in exactly one .cpp (instantiates the reader and writers there)
//
// Field rules: a std::optional member is optional (absent or null reads as empty); a member whose type
// looks like domain::Patch (kind keep/clear/set plus value) has three states (absent keeps, null clears,
// a value sets); any other member is required unless marked json::with_default (absent keeps the value a
// default-constructed record holds) or given a default function:
//   json::field("wait_s", &Call::wait_s, json::with_default, +[] { return std::uint64_t{30}; })
// Other flags: json::flatten (the member's keys stand in this object), json::as_usize (a std::uint64_t
// whose errors say "usize"). Keys are written in declaration order by the text writers.
//
// An enumeration lists its words in declaration order, indexed by the enumerator's value:
//   template <> struct tavrel::json::Describe<Author> {
//     static constexpr std::string_view name = "Author";
//     static constexpr std::string_view words[] = {"user", "agent", "system"};
//   };
// (or, when values are not 0..n-1: static constexpr std::pair<Author, std::string_view> words[] = {...}).
//
// A tagged union is a std::variant whose alternatives are records (struct variants), empty records
// without fields (unit variants) or another tagged union (its keys share the object):
//   template <> struct tavrel::json::Describe<BrowserCommand> {   // std::variant<Open, Back, ...>
//     static constexpr std::string_view name = "BrowserCommand";
//     static constexpr std::string_view tag = "action";
//     static constexpr auto variants = std::tuple{json::variant<Open>("open", "Open"),
//                                                 json::variant<Back>("back", "Back")};
//   };
// An alternative that is a record needs its own Describe (its `name` is not used in texts).
//
// Then: from_json_text<T>(text), from_value<T>(value), from_query<T>(query), to_value(record),
// to_json_text(record), to_pretty_text(record) — for records and for lists (std::vector), maps
// (std::map<std::string, T>), optionals of them and json::Value. Read errors are ReadError values (json.hpp);
// json/http.hpp turns them into the HTTP layer's refusals.
//
// Array form: a record is also read from an array of its field values in declaration order (not when it
// has a flattened member). Unknown keys are skipped (they must still be well-formed JSON) unless the
// record sets refuse_unknown; a key given twice is refused.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "support/core/json/json.hpp"

namespace tavrel::json {

// The description of a record, enumeration or tagged union; specialised for each such type.
template <class T>
struct Describe;

// ---- field flags ----
inline constexpr unsigned omit_empty = 1u << 0;    // optional: left out of the object when empty
inline constexpr unsigned with_default = 1u << 1;  // absent (or missing from the end of the array form)
                                                   // keeps the default-constructed value
inline constexpr unsigned flatten = 1u << 2;       // the member record's keys stand in this object
inline constexpr unsigned as_usize = 1u << 3;      // std::uint64_t named "usize" in error texts

template <class C, class M>
struct FieldSpec {
  using Record = C;
  using Member = M;
  std::string_view name;
  M C::*member;
  unsigned flags = 0;
  M (*make_default)() = nullptr;
};

template <class C, class M>
constexpr FieldSpec<C, M> field(std::string_view name, M C::*member, unsigned flags = 0) {
  return {name, member, flags, nullptr};
}
template <class C, class M>
constexpr FieldSpec<C, M> field(std::string_view name, M C::*member, unsigned flags,
                                std::type_identity_t<M> (*make_default)()) {
  return {name, member, flags | with_default, make_default};
}

template <class V>
struct VariantSpec {
  using Payload = V;
  std::string_view word;  // the tag text
  std::string_view name;  // the variant's name in error texts ("Click" in "BrowserAct::Click")
};
template <class V>
constexpr VariantSpec<V> variant(std::string_view word, std::string_view name) {
  return {word, name};
}

namespace detail {

enum class Shape : std::uint8_t {
  boolean, integer, floating, string, any, optional, patch, list, map, record, tagged, enumeration
};
enum class Width : std::uint8_t { none, u8, u16, u32, u64, usize, i8, i16, i32, i64, f32, f64 };

struct TypeOps;
using OpsFn = const TypeOps& (*)();

struct FieldInfo {
  enum class Absent : std::uint8_t { required, empty, keep, fill };
  std::string_view name;
  OpsFn ops;
  std::ptrdiff_t offset = 0;   // of the member within the record
  void (*fill)(void* member);  // the default, for Absent::fill
  Absent absent = Absent::required;
  bool omit_empty = false;
  bool flatten = false;
  std::string key_compact;  // "\"name\":"

  FieldInfo() = default;
  FieldInfo(const FieldInfo& o)
      : name(o.name), ops(o.ops), offset(o.offset), fill(o.fill), absent(o.absent), omit_empty(o.omit_empty),
        flatten(o.flatten), key_compact(o.key_compact), resolved_(o.resolved_.load(std::memory_order_acquire)) {}
  FieldInfo& operator=(const FieldInfo&) = delete;

  // The member's operations, looked up once (lazily, so that records may refer to themselves).
  const TypeOps& type() const {
    const TypeOps* t = resolved_.load(std::memory_order_acquire);
    if (t == nullptr) {
      t = &ops();
      resolved_.store(t, std::memory_order_release);
    }
    return *t;
  }
  void* get(void* rec) const { return static_cast<char*>(rec) + offset; }
  const void* cget(const void* rec) const { return static_cast<const char*>(rec) + offset; }

 private:
  mutable std::atomic<const TypeOps*> resolved_{nullptr};
};

struct RecordInfo {
  std::string name;
  std::string expecting;      // "struct Location"
  std::string expecting_seq;  // "struct Location with 4 elements"
  std::string key_list;       // the keys as a word list, for the unknown-field error
  std::vector<FieldInfo> fields;
  bool refuse_unknown = false;
  int flatten_index = -1;
  RecordInfo() = default;
  RecordInfo(std::string_view type_name, std::string_view prefix, std::vector<FieldInfo> fs, bool refuse);
  void rename(std::string_view type_name, std::string_view prefix);
};

struct VariantInfo {
  enum class Kind : std::uint8_t { unit, fields, nested };
  std::string_view word;
  std::string name;  // "BrowserAct::Click"
  Kind kind = Kind::unit;
  OpsFn payload = nullptr;
  RecordInfo record;  // Kind::fields: the payload's fields under the variant's texts
  std::string unit_expecting;  // "unit variant BrowserAct::Tabs"
};

struct UnionInfo {
  std::string name;
  std::string_view tag;
  std::string expecting;        // "internally tagged enum BrowserAct"
  std::string index_expecting;  // "variant index 0 <= i < 14"
  std::string word_list;
  std::vector<VariantInfo> variants;
  std::string tag_compact;  // "\"op\":"
  std::size_t (*index)(const void*);
  void* (*emplace)(void*, std::size_t);
  const void* (*get)(const void*);
};

struct EnumInfo {
  std::string expecting;  // "enum Swipe"
  std::string word_list;
  std::vector<std::string_view> words;
  std::size_t (*load)(const void*);
  void (*store)(void*, std::size_t);
};

struct TypeOps {
  Shape shape;
  Width width = Width::none;
  std::string_view expecting;
  OpsFn inner = nullptr;  // optional, patch, list, map: the element type
  // optional: set and return the contained value; patch: set to "set"; list: append a default element
  void* (*emplace)(void*) = nullptr;
  // optional: empty it; patch: clear (null); list, map: empty it
  void (*reset)(void*) = nullptr;
  // optional: the value or nullptr; patch: the value when set, else nullptr
  const void* (*get)(const void*) = nullptr;
  // patch: 0 keep, 1 clear, 2 set
  int (*state)(const void*) = nullptr;
  // list: size and element i
  std::size_t (*size)(const void*) = nullptr;
  // list: the room the elements have and making room for more (what a read takes from its BuildRoom)
  std::size_t (*capacity)(const void*) = nullptr;
  void (*reserve)(void*, std::size_t) = nullptr;
  // list: the bytes of one element; map: of one entry's node
  std::size_t element_size = 0;
  const void* (*element)(const void*, std::size_t) = nullptr;
  // map: insert or replace key (returns the value slot), and visit entries in key order
  void* (*slot)(void*, std::string_view) = nullptr;
  void (*each)(const void*, void* ctx, void (*fn)(void* ctx, std::string_view key, const void* value)) = nullptr;
  const RecordInfo* record = nullptr;
  const UnionInfo* tagged = nullptr;
  const EnumInfo* enumeration = nullptr;
};

// The engine, shared by every type.
bool read_text(std::string_view text, const TypeOps& ops, void* out, ReadError& err, BuildRoom* room = nullptr);
bool read_value(const Value& v, const TypeOps& ops, void* out, ReadError& err);
bool read_query(std::string_view query, const TypeOps& ops, void* out, ReadError& err);
void write_text(std::string& out, const TypeOps& ops, const void* in, bool pretty);
Value to_value(const TypeOps& ops, const void* in);

std::string word_list(const std::vector<std::string_view>& words);

const TypeOps& usize_ops();

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct is_std_variant : std::false_type {};
template <class... T>
struct is_std_variant<std::variant<T...>> : std::true_type {};

// A three-state field like domain::Patch: enum Kind {keep, clear, set}, members kind and value.
template <class P>
concept PatchLike = requires(P p) {
  P::Kind::keep;
  P::Kind::clear;
  P::Kind::set;
  p.kind;
  p.value;
};
template <class T>
concept DescribedRecord = requires { Describe<T>::fields; };
template <class T>
concept DescribedUnion = requires { Describe<T>::tag; Describe<T>::variants; };
template <class T>
concept DescribedEnum = requires { Describe<T>::words; };

}  // namespace detail

// The operations of a type. Built-in scalars are defined in the library; records, unions and
// enumerations are instantiated where TAVREL_JSON_DEFINE names them.
template <class T>
const detail::TypeOps& ops();

template <> const detail::TypeOps& ops<bool>();
template <> const detail::TypeOps& ops<std::uint8_t>();
template <> const detail::TypeOps& ops<std::uint16_t>();
template <> const detail::TypeOps& ops<std::uint32_t>();
template <> const detail::TypeOps& ops<std::uint64_t>();
template <> const detail::TypeOps& ops<std::int8_t>();
template <> const detail::TypeOps& ops<std::int16_t>();
template <> const detail::TypeOps& ops<std::int32_t>();
template <> const detail::TypeOps& ops<std::int64_t>();
template <> const detail::TypeOps& ops<float>();
template <> const detail::TypeOps& ops<double>();
template <> const detail::TypeOps& ops<std::string>();
template <> const detail::TypeOps& ops<Value>();

namespace detail {

template <class T>
const TypeOps& ops_of() { return ::tavrel::json::ops<T>(); }

template <class T, OpsFn Inner>
const TypeOps& optional_ops();

template <class T, std::size_t I>
void fill_field(void* member) {
  using M = typename std::tuple_element_t<I, std::remove_cv_t<decltype(Describe<T>::fields)>>::Member;
  *static_cast<M*>(member) = std::get<I>(Describe<T>::fields).make_default();
}

template <class T, std::size_t I>
FieldInfo make_field(const T& probe) {
  constexpr auto desc = std::get<I>(Describe<T>::fields);
  using Desc = std::remove_cv_t<decltype(desc)>;
  using M = typename Desc::Member;
  static_assert(std::is_base_of_v<typename Desc::Record, T>, "field of another record");
  FieldInfo f;
  f.name = desc.name;
  if constexpr (std::is_same_v<M, std::uint64_t>) {
    f.ops = (desc.flags & as_usize) ? &usize_ops : &ops_of<M>;
  } else if constexpr (std::is_same_v<M, std::optional<std::uint64_t>>) {
    f.ops = (desc.flags & as_usize) ? &optional_ops<M, &usize_ops> : &ops_of<M>;
  } else {
    f.ops = &ops_of<M>;
  }
  f.offset = reinterpret_cast<const char*>(&(probe.*desc.member)) - reinterpret_cast<const char*>(&probe);
  f.fill = nullptr;
  if (desc.make_default != nullptr) {
    f.absent = FieldInfo::Absent::fill;
    f.fill = &fill_field<T, I>;
  } else if (desc.flags & with_default) {
    f.absent = FieldInfo::Absent::keep;
  } else if constexpr (is_optional<M>::value || PatchLike<M>) {
    f.absent = FieldInfo::Absent::empty;
  } else {
    f.absent = FieldInfo::Absent::required;
  }
  f.omit_empty = (desc.flags & omit_empty) != 0;
  f.flatten = (desc.flags & flatten) != 0;
  if constexpr (is_optional<M>::value || PatchLike<M>) {
  } else {
    // Only optional or three-state members can be empty.
    if (f.omit_empty) f.omit_empty = false;
  }
  return f;
}

template <class T>
constexpr bool refuses_unknown() {
  if constexpr (requires { Describe<T>::refuse_unknown; }) {
    return Describe<T>::refuse_unknown;
  } else {
    return false;
  }
}

template <class T, std::size_t... I>
std::vector<FieldInfo> make_fields(std::index_sequence<I...>) {
  std::vector<FieldInfo> v;
  v.reserve(sizeof...(I));
  [[maybe_unused]] const T probe{};
  (v.push_back(make_field<T, I>(probe)), ...);
  return v;
}

template <class T>
const RecordInfo& record_info() {
  static const RecordInfo info = [] {
    constexpr std::size_t n = std::tuple_size_v<std::remove_cv_t<decltype(Describe<T>::fields)>>;
    std::string_view name;
    if constexpr (requires { Describe<T>::name; }) name = Describe<T>::name;
    return RecordInfo(name, "struct ", make_fields<T>(std::make_index_sequence<n>{}), refuses_unknown<T>());
  }();
  return info;
}

template <class T>
const TypeOps& record_ops() {
  static const TypeOps o = [] {
    TypeOps t{};
    t.shape = Shape::record;
    t.record = &record_info<T>();
    t.expecting = t.record->expecting;
    return t;
  }();
  return o;
}

// ---- enumerations ----
template <class E>
constexpr bool enum_words_are_pairs() {
  using W = std::remove_cvref_t<decltype(Describe<E>::words[0])>;
  return !std::is_convertible_v<W, std::string_view>;
}

template <class E>
std::size_t enum_load(const void* p) {
  const E e = *static_cast<const E*>(p);
  if constexpr (enum_words_are_pairs<E>()) {
    std::size_t i = 0;
    for (const auto& w : Describe<E>::words) {
      if (w.first == e) return i;
      ++i;
    }
    return 0;
  } else {
    return static_cast<std::size_t>(e);
  }
}
template <class E>
void enum_store(void* p, std::size_t i) {
  if constexpr (enum_words_are_pairs<E>()) {
    *static_cast<E*>(p) = Describe<E>::words[i].first;
  } else {
    *static_cast<E*>(p) = static_cast<E>(i);
  }
}

template <class E>
const TypeOps& enum_ops() {
  static const EnumInfo info = [] {
    EnumInfo e;
    e.expecting = std::string("enum ") + std::string(Describe<E>::name);
    for (const auto& w : Describe<E>::words) {
      if constexpr (enum_words_are_pairs<E>()) e.words.push_back(w.second);
      else e.words.push_back(w);
    }
    e.word_list = word_list(e.words);
    e.load = &enum_load<E>;
    e.store = &enum_store<E>;
    return e;
  }();
  static const TypeOps o = [] {
    TypeOps t{};
    t.shape = Shape::enumeration;
    t.enumeration = &info;
    t.expecting = info.expecting;
    return t;
  }();
  return o;
}

// ---- tagged unions ----
template <class U, std::size_t I>
void* union_emplace_one(void* p) {
  return &static_cast<U*>(p)->template emplace<I>();
}
template <class U, std::size_t... I>
void* union_emplace(void* p, std::size_t i, std::index_sequence<I...>) {
  static constexpr void* (*table[])(void*) = {&union_emplace_one<U, I>...};
  return table[i](p);
}
template <class U>
const void* union_get(const void* p) {
  return std::visit([](const auto& alt) -> const void* { return &alt; }, *static_cast<const U*>(p));
}

void finish_union(UnionInfo& u);
RecordInfo variant_record(const RecordInfo& payload, std::string_view variant_name);

template <class U, std::size_t I>
VariantInfo make_variant() {
  constexpr auto desc = std::get<I>(Describe<U>::variants);
  using P = typename std::remove_cv_t<decltype(desc)>::Payload;
  static_assert(std::is_same_v<P, std::variant_alternative_t<I, U>>,
                "variants must be listed in the order of the std::variant");
  VariantInfo v;
  v.word = desc.word;
  v.name = std::string(Describe<U>::name) + "::" + std::string(desc.name);
  if constexpr (DescribedUnion<P>) {
    v.kind = VariantInfo::Kind::nested;
    v.payload = &ops_of<P>;
  } else if constexpr (DescribedRecord<P>) {
    v.payload = &ops_of<P>;
    if (std::tuple_size_v<std::remove_cv_t<decltype(Describe<P>::fields)>> == 0) {
      v.kind = VariantInfo::Kind::unit;
    } else {
      v.kind = VariantInfo::Kind::fields;
      v.record = variant_record(record_info<P>(), v.name);
    }
  } else {
    static_assert(std::is_empty_v<P>, "a variant without a description must be an empty struct");
    v.kind = VariantInfo::Kind::unit;
  }
  v.unit_expecting = "unit variant " + v.name;
  return v;
}

template <class U, std::size_t... I>
std::vector<VariantInfo> make_variants(std::index_sequence<I...>) {
  std::vector<VariantInfo> v;
  (v.push_back(make_variant<U, I>()), ...);
  return v;
}

template <class U>
const TypeOps& union_ops() {
  static const UnionInfo info = [] {
    constexpr std::size_t n = std::variant_size_v<U>;
    UnionInfo u;
    u.name = std::string(Describe<U>::name);
    u.tag = Describe<U>::tag;
    u.variants = make_variants<U>(std::make_index_sequence<n>{});
    u.index = [](const void* p) { return static_cast<const U*>(p)->index(); };
    u.emplace = [](void* p, std::size_t i) { return union_emplace<U>(p, i, std::make_index_sequence<n>{}); };
    u.get = &union_get<U>;
    finish_union(u);
    return u;
  }();
  static const TypeOps o = [] {
    TypeOps t{};
    t.shape = Shape::tagged;
    t.tagged = &info;
    t.expecting = info.expecting;
    return t;
  }();
  return o;
}

// ---- containers ----
template <class T, OpsFn Inner>
const TypeOps& optional_ops() {
  static const TypeOps o = [] {
    TypeOps t{};
    t.shape = Shape::optional;
    t.inner = Inner;
    t.expecting = Inner().expecting;
    t.emplace = [](void* p) -> void* { return &static_cast<T*>(p)->emplace(); };
    t.reset = [](void* p) { static_cast<T*>(p)->reset(); };
    t.get = [](const void* p) -> const void* {
      const auto& o = *static_cast<const T*>(p);
      return o ? &*o : nullptr;
    };
    return t;
  }();
  return o;
}

template <class T>
const TypeOps& patch_ops() {
  using U = decltype(T{}.value);
  static const TypeOps o = [] {
    TypeOps t{};
    t.shape = Shape::patch;
    t.inner = &ops_of<U>;
    t.expecting = ops<U>().expecting;
    t.emplace = [](void* p) -> void* {
      auto& x = *static_cast<T*>(p);
      x.kind = T::Kind::set;
      return &x.value;
    };
    t.reset = [](void* p) {
      auto& x = *static_cast<T*>(p);
      x.kind = T::Kind::clear;
      x.value = U{};
    };
    t.get = [](const void* p) -> const void* {
      const auto& x = *static_cast<const T*>(p);
      return x.kind == T::Kind::set ? &x.value : nullptr;
    };
    t.state = [](const void* p) {
      const auto& x = *static_cast<const T*>(p);
      return x.kind == T::Kind::keep ? 0 : x.kind == T::Kind::clear ? 1 : 2;
    };
    return t;
  }();
  return o;
}

template <class T>
const TypeOps& list_ops() {
  using U = typename T::value_type;
  static const TypeOps o = [] {
    TypeOps t{};
    t.shape = Shape::list;
    t.inner = &ops_of<U>;
    t.expecting = "a sequence";
    t.emplace = [](void* p) -> void* { return &static_cast<T*>(p)->emplace_back(); };
    t.reset = [](void* p) { static_cast<T*>(p)->clear(); };
    t.size = [](const void* p) { return static_cast<const T*>(p)->size(); };
    t.capacity = [](const void* p) { return static_cast<const T*>(p)->capacity(); };
    t.reserve = [](void* p, std::size_t n) { static_cast<T*>(p)->reserve(n); };
    t.element_size = sizeof(U);
    t.element = [](const void* p, std::size_t i) -> const void* { return &(*static_cast<const T*>(p))[i]; };
    return t;
  }();
  return o;
}

template <class T>
const TypeOps& map_ops() {
  using U = typename T::mapped_type;
  static const TypeOps o = [] {
    TypeOps t{};
    t.shape = Shape::map;
    t.inner = &ops_of<U>;
    t.expecting = "a map";
    // A tree node: the entry and the node's links and colour.
    t.element_size = sizeof(typename T::value_type) + 4 * sizeof(void*);
    t.reset = [](void* p) { static_cast<T*>(p)->clear(); };
    t.slot = [](void* p, std::string_view key) -> void* {
      auto& m = *static_cast<T*>(p);
      auto& slot = m[std::string(key)];
      slot = U{};
      return &slot;
    };
    t.each = [](const void* p, void* ctx, void (*fn)(void*, std::string_view, const void*)) {
      for (const auto& [k, v] : *static_cast<const T*>(p)) fn(ctx, k, &v);
    };
    return t;
  }();
  return o;
}

}  // namespace detail

template <class T>
const detail::TypeOps& ops() {
  if constexpr (detail::is_optional<T>::value) {
    return detail::optional_ops<T, &detail::ops_of<typename T::value_type>>();
  } else if constexpr (detail::PatchLike<T>) {
    return detail::patch_ops<T>();
  } else if constexpr (detail::is_vector<T>::value) {
    return detail::list_ops<T>();
  } else if constexpr (detail::is_string_map<T>::value) {
    return detail::map_ops<T>();
  } else if constexpr (detail::DescribedUnion<T>) {
    static_assert(detail::is_std_variant<T>::value, "a tagged union is a std::variant");
    return detail::union_ops<T>();
  } else if constexpr (detail::DescribedEnum<T>) {
    return detail::enum_ops<T>();
  } else if constexpr (detail::DescribedRecord<T>) {
    return detail::record_ops<T>();
  } else {
    static_assert(sizeof(T) == 0, "no JSON description for this type");
  }
}

// ---- the six operations ----

// Reads one JSON text as T; errors carry "at line L column C" (and, below the top level, a path). With a room, what
// the record takes in memory (its strings, lists, maps and values, and what the read keeps aside) is taken from it
// ahead of each allocation, and the read stops with a busy or too_large error when it is refused.
template <class T>
ReadResult<T> from_json_text(std::string_view text, BuildRoom* room = nullptr) {
  T out{};
  ReadError err;
  if (!detail::read_text(text, ops<T>(), &out, err, room)) return std::unexpected(std::move(err));
  return out;
}

// Reads an already parsed value as T; errors carry no position.
template <class T>
ReadResult<T> from_value(const Value& v) {
  T out{};
  ReadError err;
  if (!detail::read_value(v, ops<T>(), &out, err)) return std::unexpected(std::move(err));
  return out;
}

// Reads the query part of an address ("a=1&b=x+y") as the record T.
template <class T>
ReadResult<T> from_query(std::string_view query) {
  T out{};
  ReadError err;
  if (!detail::read_query(query, ops<T>(), &out, err)) return std::unexpected(std::move(err));
  return out;
}

// The value form: objects with sorted keys; 32-bit floats widened to 64 bits.
template <class T>
Value to_value(const T& v) {
  return detail::to_value(ops<T>(), &v);
}

// The compact text form: keys in declaration order, the tag first, no white space.
template <class T>
std::string to_json_text(const T& v) {
  std::string out;
  detail::write_text(out, ops<T>(), &v, false);
  return out;
}
template <class T>
void append_json_text(std::string& out, const T& v) {
  detail::write_text(out, ops<T>(), &v, false);
}

// The pretty text form: like the compact form, laid out on lines with two-space indentation.
template <class T>
std::string to_pretty_text(const T& v) {
  std::string out;
  detail::write_text(out, ops<T>(), &v, true);
  return out;
}

}  // namespace tavrel::json

// Keeps the instantiation of a type's reader and writers to the one .cpp that defines them.
#define TAVREL_JSON_DECLARE(...) \
  extern template const ::tavrel::json::detail::TypeOps& ::tavrel::json::ops<__VA_ARGS__>();
#define TAVREL_JSON_DEFINE(...) \
  template const ::tavrel::json::detail::TypeOps& ::tavrel::json::ops<__VA_ARGS__>();
