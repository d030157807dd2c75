#include "adapters/http/answer_head.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <boost/beast/http.hpp>

namespace tavrel::adapters::http {
namespace {

namespace bhttp = boost::beast::http;

// What Beast's serializer writes for the same answer: the head the general path of the server sends.
std::string beast_head(const Response& res, unsigned version, bool keep, HeadLength length) {
  bhttp::response<bhttp::empty_body> out;
  fill_head(out, res, version);
  if (length.drop_own) out.erase(bhttp::field::content_length);
  if (length.length) out.content_length(*length.length);
  out.keep_alive(keep);
  std::ostringstream s;
  s << out.base();
  return s.str();
}

Response answer(unsigned status, std::vector<Header> headers) {
  Response r;
  r.status = status;
  for (auto& h : headers) r.headers.add(std::move(h.name), std::move(h.value));
  return r;
}

TEST(AnswerHead, IsByteForByteWhatTheGeneralSerializerWrites) {
  struct Case {
    const char* name;
    Response res;
    unsigned version;
    bool keep;
    HeadLength length;
  };
  const std::vector<Case> cases = {
      {"json, kept", answer(200, {{"content-type", "application/json"}, {"vary", "origin"}}), 11, true, {81, true}},
      {"closing", answer(200, {{"content-type", "text/plain; charset=utf-8"}}), 11, false, {5, true}},
      {"own length dropped", answer(200, {{"Content-Length", "999"}, {"etag", "\"abc\""}}), 11, true, {3, true}},
      {"own length kept (HEAD)", answer(200, {{"content-length", "42"}}), 11, true, {}},
      {"304 without length", answer(304, {{"etag", "W/\"1\""}, {"cache-control", "no-cache"}}), 11, true, {}},
      {"repeated names in order",
       answer(200, {{"set-cookie", "a=1"}, {"x-b", "2"}, {"Set-Cookie", "c=3"}, {"x-c", "3"}, {"X-B", "4"}}), 11, true,
       {0, true}},
      {"repeated name behind an unsafe one", answer(200, {{"x-a", "1\n"}, {"x-b", "2"}, {"x-a", "3"}}), 11, true, {0, true}},
      {"unsafe fields left out", answer(200, {{"x-bad", "a\r\nInjected: 1"}, {"bad name", "v"}, {"x-ok", "v"}}), 11,
       true, {0, true}},
      {"empty value and spaces", answer(200, {{"x-empty", ""}, {"x-spaced", " a b "}, {"x-tabbed", "\t\tc\t"}, {"x-blank", " \t "}}), 11, true, {0, true}},
      {"status without a phrase of ours", answer(418, {}), 11, true, {0, true}},
      {"unknown status", answer(599, {}), 11, true, {0, true}},
      {"HTTP/1.0, kept", answer(200, {{"content-type", "application/json"}}), 10, true, {2, true}},
      {"HTTP/1.0, closing", answer(404, {}), 10, false, {0, true}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string ours = "left as it was|";
    ASSERT_TRUE(append_answer_head(k.res, k.version, k.keep, k.length, ours));
    EXPECT_EQ(ours, "left as it was|" + beast_head(k.res, k.version, k.keep, k.length));
  }
}

// A Connection field of the answer's own has tokens to merge, and other versions have other rules: those answers
// are left to the general serializer, and nothing is written.
TEST(AnswerHead, LeavesWhatItDoesNotWriteAlone) {
  std::string out;
  EXPECT_FALSE(append_answer_head(answer(200, {{"Connection", "upgrade"}}), 11, true, {}, out));
  EXPECT_FALSE(append_answer_head(answer(200, {}), 20, true, {}, out));
  EXPECT_FALSE(append_answer_head(answer(1000, {}), 11, true, {}, out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace tavrel::adapters::http
