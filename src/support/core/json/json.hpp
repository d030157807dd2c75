#pragma once
// JSON values, the text reader's errors, and the value writers.
//
// A Value is a tree of null, booleans, numbers, strings, arrays and objects. Numbers keep their kind:
// negative integers are signed (i64), non-negative integers are unsigned (u64; a non-negative i64 given
// to a constructor is stored that way too), everything else is a float (f64). Objects keep their keys in
// ascending byte order whatever order they were added in, so the value form of a record always shows
// sorted keys. Records are read and written through json/record.hpp.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/core/result.hpp"

namespace tavrel::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  enum class Kind { null, boolean, i64, u64, f64, string, array, object };

  Value() = default;
  // Out of line: keeps the variant's destruction in one place (and g++ 12's false
  // maybe-uninitialized warnings on temporaries away from callers).
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int n) : Value(static_cast<long long>(n)) {}
  Value(long n) : Value(static_cast<long long>(n)) {}
  Value(long long n);
  Value(unsigned n) : v_(static_cast<std::uint64_t>(n)) {}
  Value(unsigned long n) : v_(static_cast<std::uint64_t>(n)) {}
  Value(unsigned long long n) : v_(static_cast<std::uint64_t>(n)) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  // An object from key-value pairs: Value::object({{"a", 1}, {"b", "x"}}).
  static Value object(std::initializer_list<std::pair<const std::string, Value>> entries = {}) {
    return Value(Object(entries));
  }
  static Value array(std::initializer_list<Value> items = {}) { return Value(Array(items)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_number() const { return kind() == Kind::i64 || kind() == Kind::u64 || kind() == Kind::f64; }
  bool is_integer() const { return kind() == Kind::i64 || kind() == Kind::u64; }
  bool is_f64() const { return kind() == Kind::f64; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Pointers to the content, or nullptr when the value is of another kind.
  const bool* if_bool() const { return std::get_if<bool>(&v_); }
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  std::string* if_string() { return std::get_if<std::string>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  Array* if_array() { return std::get_if<Array>(&v_); }
  const Object* if_object() const { return std::get_if<Object>(&v_); }
  Object* if_object() { return std::get_if<Object>(&v_); }

  // The content; the value must be of that kind.
  bool as_bool() const { return std::get<bool>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Numbers converted without loss: an integer that fits, a float for any number.
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint64_t> as_u64() const;
  std::optional<double> as_f64() const;

  // The member of an object, or nullptr when this is no object or has no such key.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // The member of an object, or null when there is none.
  const Value& get(std::string_view key) const;
  // The text of a member that is a string; "" when this is no object, has no such key or the member is no string.
  std::string text_member(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Building: a null value becomes an empty object (operator[]) or array (push_back) on first use.
  Value& operator[](std::string_view key);
  void push_back(Value v);
  // Element i of an array; the value must be an array holding it.
  const Value& at(std::size_t i) const { return as_array().at(i); }
  // Members of an object, elements of an array, otherwise 0.
  std::size_t size() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  friend struct ValueAccess;
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> v_;
};

// Room for what reading a text builds in memory (values, strings, lists, kept entries), beyond the text itself.
// A reader given one asks it ahead of its allocations, in steps, and stops when it is refused; the holder (the
// HTTP transport's body budget) decides.
class BuildRoom {
 public:
  enum class Grant {
    yes,
    busy,   // no room now: others hold it
    never,  // more than the room could ever hold
  };
  virtual Grant take(std::size_t bytes) = 0;

 protected:
  ~BuildRoom() = default;
};

// A failure to read JSON (a syntax fault or a value that does not fit the record).
struct ReadError {
  enum class Kind {
    syntax,  // the text is not well-formed JSON (including an early end)
    data,    // well-formed JSON that is not the expected record
    busy,    // the read's BuildRoom had no room now for what it builds
    too_large,  // what the read builds is more than its BuildRoom could ever hold
  };
  Kind kind = Kind::data;
  std::string message;  // the bare error, e.g. "missing field `text`"
  std::string path;     // keys and list positions from the top joined by "." (text reader only), or ""
  bool positioned = false;
  std::size_t line = 0;    // from 1, when positioned
  std::size_t column = 0;  // bytes from the start of the line up to the last byte consumed

  bool is_syntax() const { return kind == Kind::syntax; }
  // Refused by the read's BuildRoom: says nothing about the text.
  bool is_room() const { return kind == Kind::busy || kind == Kind::too_large; }
  // The error with its position: "missing field `text` at line 1 column 2".
  std::string text() const;
  // text() preceded by the path and ": " when the failing value lies below the top level.
  std::string text_with_path() const;

  // Set while an error comes from entries kept aside for a tagged union: such errors never receive a
  // position or a path.
  bool detached = false;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

// The error as the hub's Error (kind invalid), for readers of files and program output.
inline Error as_error(const ReadError& e) { return Error::invalid(e.text_with_path()); }

// Reads one JSON text (nothing but white space may follow the value). Duplicate keys: the last wins. With a room,
// what the value takes in memory is taken from it as the value grows.
ReadResult<Value> parse(std::string_view text);
ReadResult<Value> parse(std::string_view text, BuildRoom& room);

// The texts of the named top-level members of an object text as they are written there (of each name the last, as
// parse keeps it; empty for a name the object does not have), read through the whole text without building any
// value: a look at a few members of a text that may be too large to build. The text must be one JSON object: other
// text fails as parse fails on it, another value as "invalid type: …, expected map".
ReadResult<std::vector<std::string_view>> member_texts(std::string_view text,
                                                       std::initializer_list<std::string_view> names);

// Compact text: no white space, object keys in the value's (sorted) order.
std::string write(const Value& v);
void write(std::string& out, const Value& v);
// Two-space indented layout: each entry on its own line, "{}" and "[]" for empty containers.
std::string write_pretty(const Value& v);
void write_pretty(std::string& out, const Value& v);

// Appends s as a JSON string (quotes included) with the hub's escaping.
void append_quoted(std::string& out, std::string_view s);
// Appends the shortest text of a float that reads back to the same value ("1.0", "0.1", "1e16",
// "1.5e-7"); null when it is not finite. The float overload uses the 32-bit shortest form.
void append_number(std::string& out, double d);
void append_number(std::string& out, float f);
void append_number(std::string& out, std::int64_t n);
void append_number(std::string& out, std::uint64_t n);
std::string format_double(double d);
std::string format_float(float f);

}  // namespace tavrel::json
