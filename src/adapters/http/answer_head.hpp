#pragma once
// The head of a plain HTTP/1 answer, written straight into one buffer: the status line, the answer's own header
// fields in their order, then the length and connection fields. The bytes are those Beast's serializer writes for
// the same answer (a test holds the two side by side); this exists because that serializer walks a dozen small
// buffers per answer, which is a good part of a small answer's cost.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>

#include "adapters/http/message.hpp"

namespace tavrel::adapters::http {

// Whether a header may go on the wire as it is: a name without separators or line breaks, a value without line
// breaks or NUL. Fields that fail are left out of the answer.
bool safe_header(std::string_view name, std::string_view value);

// Fills a Beast message's head from an answer (status, phrase, the sound fields in order): the general path, used
// for event streams and for what `append_answer_head` leaves alone.
template <class Message>
void fill_head(Message& out, const Response& res, unsigned version) {
  namespace bhttp = boost::beast::http;
  out.version(version);
  out.result(res.status);
  // Beast writes its own phrase unless told otherwise; setting one copies it, so only a different one is set.
  if (auto reason = reason_phrase(res.status); !reason.empty() && reason != bhttp::obsolete_reason(out.result())) {
    out.reason(reason);
  }
  for (const auto& h : res.headers) {
    if (safe_header(h.name, h.value)) out.insert(h.name, h.value);
  }
}

struct HeadLength {
  std::optional<std::size_t> length;  // appended as the Content-Length field when set
  bool drop_own = false;              // the answer's own Content-Length fields are left out
};

// Appends the head of `res` for an HTTP/1.`minor` client (version 10 or 11) to `out`. `keep` is whether the
// connection stays open after it. False, with nothing appended, when the answer needs what only the general
// serializer does: another version, or a Connection field of the answer's own whose tokens must be merged.
bool append_answer_head(const Response& res, unsigned version, bool keep, HeadLength length, std::string& out);

}  // namespace tavrel::adapters::http
