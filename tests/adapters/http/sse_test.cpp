// The event framing of the event streams.
#include "adapters/http/sse.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrel::adapters::http {
namespace {

TEST(EncodeSse, EachLineOfTheDataBecomesADataLine) {
  struct Case {
    std::string data;
    std::optional<std::string> id;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"a":1})", std::string("b-7"), "event: e\ndata: {\"a\":1}\nid: b-7\n\n"},
      {"one", std::nullopt, "event: e\ndata: one\n\n"},
      {"", std::nullopt, "event: e\ndata: \n\n"},
      {"a\nb", std::nullopt, "event: e\ndata: a\ndata: b\n\n"},
      {"a\rb", std::nullopt, "event: e\ndata: a\ndata: b\n\n"},
      {"a\r\nb", std::nullopt, "event: e\ndata: a\ndata: b\n\n"},           // CR LF is one break
      {"a\n\rb", std::nullopt, "event: e\ndata: a\ndata: \ndata: b\n\n"},   // LF CR is two
      {"a\n", std::nullopt, "event: e\ndata: a\ndata: \n\n"},
      {"\r\n", std::nullopt, "event: e\ndata: \ndata: \n\n"},
      {"한글\n줄", std::string("x-1"), "event: e\ndata: 한글\ndata: 줄\nid: x-1\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_sse(SseEvent{"e", c.data, c.id}), c.expected) << c.data;
}

TEST(EncodeSse, TheKeepAliveIsAComment) { EXPECT_EQ(sse_comment("keep-alive"), ": keep-alive\n\n"); }

}  // namespace
}  // namespace tavrel::adapters::http
