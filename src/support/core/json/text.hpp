#pragma once
// Internal to the JSON layer: the streaming text reader and the shared error texts.
// Other modules use json/json.hpp and json/record.hpp.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "support/core/json/json.hpp"

namespace tavrel::json::detail {

// How a reader treats numbers as tags, arrays that are too long, and positions:
//  text    — a JSON text read directly (errors carry positions);
//  value   — a parsed Value;
//  content — entries kept aside for a tagged union or a flattened record (no positions; tags may be
//            variant numbers; a too long array is "N elements in sequence").
enum class Mode : std::uint8_t { text, value, content };

inline constexpr int kMaxDepth = 128;

// A number as the text gives it: unsigned when written without sign, fraction or exponent; signed when
// negative; otherwise (and beyond the 64-bit ranges) a float.
struct Num {
  enum class Kind : std::uint8_t { u, i, f } kind = Kind::u;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// ---- error texts ----
std::string found_text(const Num& n);
std::string found_string(std::string_view s);  // string "…" with backslash escapes
std::string found_value(const Value& v);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_field(std::string_view key, std::string_view key_list);
std::string unknown_variant(std::string_view word, std::string_view word_list);
std::string elements_in_sequence(std::size_t n);  // "1 element in sequence", "3 elements in sequence"

// What one read has built, taken from its BuildRoom ahead of each allocation in steps of at least kStep bytes
// (so the room is asked seldom and holds at most one step more than the read uses).
class BuildMeter {
 public:
  static constexpr std::size_t kStep = 64 * 1024;
  // What one heap block costs beyond the bytes asked for (the allocator's head and rounding).
  static constexpr std::size_t kBlock = 16;

  explicit BuildMeter(BuildRoom& room) : room_(&room) {}
  BuildMeter(const BuildMeter&) = delete;
  BuildMeter& operator=(const BuildMeter&) = delete;

  // Counts `bytes` more; false when the room refused them (refusal() says how).
  bool take(std::size_t bytes);
  BuildRoom::Grant refusal() const { return refusal_; }

 private:
  BuildRoom* room_;
  std::size_t used_ = 0;
  std::size_t granted_ = 0;
  BuildRoom::Grant refusal_ = BuildRoom::Grant::yes;
};

// The JSON text reader. Every operation returns false after writing the error into `err`. What it builds is
// counted by `meter`, its read's meter, given to each reader of the read (none: not counted): a reader that reads
// text kept aside by another takes the meter kept with that text.
class TextIn {
 public:
  TextIn(std::string_view text, Mode mode, ReadError& err, BuildMeter* meter)
      : base_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        mode_(mode),
        err_(err),
        meter_(meter) {}

  // Room for `bytes` more that the read is about to build; false with the room's refusal as the error.
  bool take(std::size_t bytes) { return meter_ == nullptr || meter_->take(bytes) || refused(); }
  bool metered() const { return meter_ != nullptr; }
  BuildMeter* meter() const { return meter_; }
  // Room for one more element of a vector the read fills, taken (and reserved) before the vector would grow.
  template <class V>
  bool room_for_one_more(V& v) {
    if (meter_ == nullptr || v.size() < v.capacity()) return true;
    const std::size_t cap = v.capacity() == 0 ? 1 : 2 * v.capacity();
    if (!take(cap * sizeof(typename V::value_type) + BuildMeter::kBlock)) return false;
    v.reserve(cap);
    return true;
  }
  // Room for `more` bytes of a string the read fills, taken (and reserved) before the string would grow.
  bool room_for_text(std::string& s, std::size_t more);

  Mode mode() const { return mode_; }
  ReadError& error() { return err_; }

  // The next byte, or -1 at the end.
  int peek() const { return p_ < end_ ? static_cast<unsigned char>(*p_) : -1; }
  // The next byte after white space (which is consumed), or -1 at the end.
  int peek_ws() {
    while (p_ < end_) {
      const char c = *p_;
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++p_;
      } else {
        return static_cast<unsigned char>(c);
      }
    }
    return -1;
  }
  void bump() { ++p_; }
  const char* pos() const { return p_; }
  bool at_end() const { return p_ >= end_; }

  // Errors, positioned at the last byte consumed ("here") or at the next byte ("peek").
  bool syntax_here(std::string_view msg);
  bool syntax_peek(std::string_view msg);
  bool data_here(std::string msg);
  // A data error found by a record after reading a key or at its end: white space is consumed and a
  // closing bracket `closer` too, then the error is placed there.
  bool data_structural(std::string msg, char closer);
  // For an error coming from a nested reader without a position (kept entries, flattened records).
  void place_here();

  // Expects the rest of an identifier after its first letter.
  bool ident(const char* rest);
  // A number starting at '-' or a digit.
  bool number(Num& n);
  // A string after its opening quote, appended to out.
  bool string(std::string& out);
  // A key after its opening quote; the view lives until the next key is read.
  bool key(std::string_view& out);
  // A key that stays valid while further keys are read: the view itself when it points into the
  // text, else a copy held in `owned`.
  std::string_view stable(std::string_view key, std::string& owned) const {
    if (key.data() >= base_ && key.data() <= end_) return key;
    owned.assign(key);
    return owned;
  }
  // Skips one value (it must still be well-formed); `span` receives its text.
  bool skip();
  bool capture(std::string_view& span);
  // One JSON value of any kind.
  bool value(Value& out);
  // The invalid-type error for the value ahead: it is read to name what was found.
  bool invalid_type_ahead(std::string_view expected);
  // The error for a value that may not start with c, the byte ahead: the end of the text (-1) is a syntax
  // error, anything else the invalid-type error.
  bool unexpected_value(int c, std::string_view expected);
  // Enters a nested array or object at '[' or '{' (consumed), refusing the 129th level.
  bool enter() {
    if (--depth_ < 0) {
      ++depth_;
      return syntax_peek("recursion limit exceeded");
    }
    ++p_;
    return true;
  }
  void leave() { ++depth_; }

  // Object and array walking, after '{' or '[' was consumed by enter().
  // Next key of an object: `done` when the closing brace was consumed, else the key is read (not the colon).
  bool object_next(bool& first, std::string_view& key, bool& done);
  bool colon();
  // Next element of an array: `done` when the closing bracket was consumed.
  bool array_next(bool& first, bool& done);
  // After the last expected element of an array: its end (too long is "trailing characters").
  bool array_end();

 private:
  bool fail(std::string msg, ReadError::Kind kind, const char* at);
  bool refused();
  bool escape(std::string& out);
  bool hex4(unsigned& n);
  bool skip_string();

  const char* const base_;
  const char* p_;
  const char* const end_;
  Mode mode_;
  ReadError& err_;
  int depth_ = kMaxDepth;
  BuildMeter* meter_;
  std::string scratch_;  // keys with escapes
  std::string junk_;     // escapes of skipped strings
};

// An output buffer written through a raw pointer: appends to a string, whose final size is set when
// the sink is finished (or destroyed).
class Sink {
 public:
  explicit Sink(std::string& s) : s_(s) {
    const std::size_t used = s_.size();
    cur_ = lim_ = s_.data() + used;
    grow(256);
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() { finish(); }
  void finish() { s_.resize(static_cast<std::size_t>(cur_ - s_.data())); lim_ = cur_; }

  // Room for n more bytes at cur().
  void reserve(std::size_t n) {
    if (static_cast<std::size_t>(lim_ - cur_) < n) grow(n);
  }
  char*& cur() { return cur_; }
  void put(char c) {
    reserve(1);
    *cur_++ = c;
  }
  void put(const char* p, std::size_t n) {
    reserve(n);
    copy(cur_, p, n);
    cur_ += n;
  }
  // memcpy, with short lengths done by fixed-size (inlined) moves.
  static void copy(char* d, const char* p, std::size_t n) {
    if (n >= 8 && n <= 16) {
      std::memcpy(d, p, 8);
      std::memcpy(d + n - 8, p + n - 8, 8);
    } else if (n >= 4 && n < 8) {
      std::memcpy(d, p, 4);
      std::memcpy(d + n - 4, p + n - 4, 4);
    } else if (n < 4) {
      for (std::size_t i = 0; i < n; ++i) d[i] = p[i];
    } else {
      std::memcpy(d, p, n);
    }
  }
  void put(std::string_view v) { put(v.data(), v.size()); }

 private:
  void grow(std::size_t n);
  std::string& s_;
  char* cur_;
  char* lim_;
};

void put_quoted(Sink& out, std::string_view s);
void put_number(Sink& out, double d);
void put_number(Sink& out, float f);
void put_number(Sink& out, std::int64_t n);
void put_number(Sink& out, std::uint64_t n);
// Writes a value at the given nesting level of a pretty text (or compactly).
void put_value(Sink& out, const Value& v, bool pretty, int indent);
void put_newline(Sink& out, int indent);

// Decodes a query text: "+" is a space and %XX a byte; the result is made valid UTF-8.
std::string decode_query_part(std::string_view s);

}  // namespace tavrel::json::detail
