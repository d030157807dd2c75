#pragma once
// A reader of multipart/form-data request bodies over the bytes of the whole body: the body limit of the
// router keeps it bounded, so parts are handed out as views into it, without copies.
//
// The reader is strict about the framing (CRLF line ends, the boundary lines, a blank line after each part's
// head) and lenient about what it does not need (preamble, epilogue, unknown headers). A failure is an
// Error of kind invalid whose text names what was wrong, in English, for the log.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/core/result.hpp"

namespace tavrel::adapters::multipart {

// The boundary of a Content-Type header that names multipart/form-data (any letter case, the boundary given
// plain or quoted); none for another type or a missing, empty or over-long boundary.
std::optional<std::string> boundary_of(std::string_view content_type);

// The head of one part.
struct PartHead {
  std::optional<std::string> name;       // the form field's name
  std::optional<std::string> file_name;  // "filename*" (RFC 5987) when it decodes, else "filename"; valid UTF-8
  std::optional<std::string> content_type;  // the part's Content-Type, trimmed, parameters kept
};

class Reader {
 public:
  // A head longer than this many bytes is refused.
  static constexpr std::size_t max_head_bytes = 16 * 1024;

  // body: the request body as far as it was read. truncated: reading stopped at the body limit, so running
  // into the end of the bytes is reported as the limit rather than as a cut form. The body must outlive the
  // reader and every view it hands out.
  Reader(std::string_view body, std::string boundary, bool truncated = false);

  // The head of the next part, or none after the closing boundary. The content of the previous part need
  // not have been asked for. After a failure every later call fails the same way.
  Result<std::optional<PartHead>> next_part();

  // The content of the part whose head next_part gave last (bytes up to the next boundary line).
  Result<std::string_view> content();

  // Whether the last failure was the end of the bytes where reading stopped at the body limit (a truncated body).
  bool cut() const { return cut_; }
  // Where the part being read begins in the body: its content once its head was read, else its boundary line.
  std::size_t part_from() const { return in_part_ ? content_start_ : part_from_; }
  // The bytes that close a form after its last part's content: CRLF, "--", the boundary, "--", CRLF.
  std::size_t closing_bytes() const { return delimiter_.size() + 4; }

 private:
  Result<void> find_content_end();
  Error failure(std::string text);
  Error cut_short(std::string text);

  std::string_view body_;
  std::string boundary_;
  std::string delimiter_;  // "\r\n--" + boundary
  bool truncated_ = false;
  std::size_t pos_ = 0;     // where reading goes on
  bool started_ = false;    // the opening boundary line was read
  bool finished_ = false;   // the closing boundary was read
  bool in_part_ = false;    // a head was given and its content not yet passed
  bool cut_ = false;        // the failure was the end of a truncated body
  std::size_t part_from_ = 0;  // where the part after the last one given begins
  std::size_t content_start_ = 0;
  std::optional<std::size_t> content_end_;  // found on demand
  std::optional<Error> failed_;
};

// The value of a header parameter list such as Content-Disposition's: the parameter named `name` (any letter
// case), quoted strings unquoted. Exposed for tests.
std::optional<std::string> header_parameter(std::string_view header_value, std::string_view name);

// Decodes an RFC 5987 extended value ("UTF-8''%ED%95%9C.txt", also ISO-8859-1); none when it is malformed,
// names another character set or does not decode to valid UTF-8.
std::optional<std::string> decode_ext_value(std::string_view value);

}  // namespace tavrel::adapters::multipart
