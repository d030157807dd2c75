#include "adapters/http/caps/head_meter.hpp"

#include <algorithm>
#include <string>

#include "adapters/http/message.hpp"

namespace tavrel::adapters::http {
namespace {

// What a string keeps on the heap for text of `n` bytes: nothing within its own room, else the text and its end.
std::size_t heap_bytes(std::size_t n) {
  static const std::size_t room = std::string().capacity();
  return n > room ? n + 1 : 0;
}

// An HTTP/1.1 field line as the parser keeps it: the name before the colon, the value after it without the
// spaces and tabs around it. A line without a colon (which the parser refuses) counts as a name.
std::size_t line_cost(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return field_cost(line.size(), 0);
  std::string_view value = line.substr(colon + 1);
  const auto first = value.find_first_not_of(" \t");
  value = first == std::string_view::npos ? std::string_view() : value.substr(first, value.find_last_not_of(" \t") - first + 1);
  return field_cost(colon, value.size());
}

}  // namespace

std::size_t field_cost(std::size_t name, std::size_t value) {
  return std::max(name + value + 32, sizeof(Header) + heap_bytes(name) + heap_bytes(value));
}

HeadMeter::Verdict HeadMeter::measure(std::string_view unread) {
  if (whole_) return Verdict::whole;
  for (;;) {
    // A CR that ended the bytes looked at last may have its LF now.
    const std::size_t from = std::max(line_start_, scanned_ > 0 ? scanned_ - 1 : 0);
    const auto eol = unread.find("\r\n", from);
    if (eol == std::string_view::npos) {
      scanned_ = unread.size();
      // A line still coming counts its bytes, but for a CR at their end, which may be the end of the section.
      std::size_t coming = unread.size() - std::min(line_start_, unread.size());
      if (coming > 0 && unread.back() == '\r') --coming;
      return bytes_ + coming > limit_ || cost_ + coming > limit_ ? Verdict::over : Verdict::more;
    }
    const std::string_view line = unread.substr(line_start_, eol - line_start_);
    bytes_ += line.size() + 2;
    line_start_ = scanned_ = eol + 2;
    if (line.empty() && line_is_field_) {
      whole_ = true;
      return bytes_ > limit_ ? Verdict::over : Verdict::whole;
    }
    cost_ += line_is_field_ ? line_cost(line) : line.size() + 2;
    line_is_field_ = true;
    if (bytes_ > limit_ || cost_ > limit_) return Verdict::over;
  }
}

void HeadMeter::taken(std::size_t n) {
  line_start_ -= std::min(n, line_start_);
  scanned_ -= std::min(n, scanned_);
}

}  // namespace tavrel::adapters::http
