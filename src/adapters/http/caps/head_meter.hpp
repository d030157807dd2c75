#pragma once
// What a request's head costs as the head limit counts it, on HTTP/1.1 and HTTP/2 alike: each field its name, its
// value and 32 bytes (the size RFC 9113 and RFC 7541 give SETTINGS_MAX_HEADER_LIST_SIZE), or what the hub keeps of
// it as a Header when that is more; an HTTP/1.1 request line its bytes. A field of a few bytes costs much more to
// keep than to send (an HPACK index is one byte, an HTTP/1.1 `a:` line four), so counting only names and values
// would let a head within the limit keep many times the limit.
//
// HeadMeter follows an HTTP/1.1 head, or the trailer section of a chunked body, through its bytes as they come, so
// that one past the limit is refused before the parser has taken and kept any more of its fields. Pure: no I/O.
#include <cstddef>
#include <string_view>

namespace tavrel::adapters::http {

// The size a field counts for: its name + its value + 32 bytes, or the Header that keeps it (two strings, each
// with its text on the heap past the string's own room) when that is more.
std::size_t field_cost(std::size_t name, std::size_t value);

class HeadMeter {
 public:
  // A head opens with its request line; a trailer section is fields only.
  enum class Section { head, trailers };
  enum class Verdict { more, whole, over };

  HeadMeter(std::size_t limit, Section section) : limit_(limit), line_is_field_(section == Section::trailers) {}

  // Measures the section's bytes not yet taken by the parser: `unread` begins where the parser stands and holds at
  // least the bytes it held at the last call (taken ones told by `taken`). Over once the section's bytes or its
  // counted size pass the limit, whole once its empty last line is in (bytes after it are not looked at).
  Verdict measure(std::string_view unread);
  // The parser took `n` bytes from the front of what was measured (whole lines only).
  void taken(std::size_t n);

  // The counted size so far: complete lines by their cost, a line still coming by its bytes.
  std::size_t cost() const { return cost_; }

 private:
  std::size_t limit_;
  bool line_is_field_;         // the next complete line is a field (else the request line)
  std::size_t line_start_ = 0;  // where the line being read starts, in the bytes not taken yet
  std::size_t scanned_ = 0;     // how far those bytes were looked at
  std::size_t bytes_ = 0;       // the section's bytes up to line_start_ (taken ones included)
  std::size_t cost_ = 0;        // the complete lines' counted size
  bool whole_ = false;
};

}  // namespace tavrel::adapters::http
