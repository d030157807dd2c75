#include "adapters/http/multipart_form.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrel::adapters::multipart {
namespace {

struct Part {
  PartHead head;
  std::string content;
};

// Reads every part of a body; the first error ends the reading and is returned with the parts read so far.
struct Outcome {
  std::vector<Part> parts;
  std::optional<std::string> head_error;
  std::optional<std::string> content_error;
};

Outcome read_all(std::string_view body, std::string boundary = "XyZ", bool truncated = false) {
  Outcome out;
  Reader r(body, std::move(boundary), truncated);
  for (;;) {
    auto head = r.next_part();
    if (!head) {
      out.head_error = head.error().text;
      return out;
    }
    if (!*head) return out;
    auto content = r.content();
    if (!content) {
      out.content_error = content.error().text;
      return out;
    }
    out.parts.push_back({**head, std::string(*content)});
  }
}

TEST(MultipartBoundary, ReadsPlainAndQuotedBoundariesOfFormDataOnly) {
  EXPECT_EQ(boundary_of("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(boundary_of("Multipart/Form-Data;BOUNDARY=\"a b;c\""), "a b;c");
  EXPECT_EQ(boundary_of("multipart/form-data; charset=utf-8; boundary=----WebKit123"), "----WebKit123");
  EXPECT_EQ(boundary_of("multipart/form-data"), std::nullopt);
  EXPECT_EQ(boundary_of("multipart/form-data; boundary="), std::nullopt);
  EXPECT_EQ(boundary_of("multipart/form-data; boundary=\"\""), std::nullopt);
  EXPECT_EQ(boundary_of("multipart/mixed; boundary=abc"), std::nullopt);
  EXPECT_EQ(boundary_of("application/json"), std::nullopt);
  EXPECT_EQ(boundary_of("multipart/form-data; boundary=" + std::string(201, 'a')), std::nullopt);
}

TEST(MultipartReader, ReadsPartsInOrderWithTheirHeadsAndExactContent) {
  std::string binary("\0\r\n--XY\r\nZ\xff", 11);  // a NUL, a near-boundary and a stray CRLF inside content
  std::string body =
      "preamble to ignore\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"a\"; filename=\"one.txt\"\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "\r\n"
      "hello\r\n"
      "--XyZ  \r\n"
      "content-disposition: form-data; name=b; filename=\"two.bin\"\r\n"
      "\r\n" +
      binary +
      "\r\n--XyZ\r\n"
      "\r\n"
      "no head at all\r\n"
      "--XyZ--\r\n"
      "epilogue --XyZ\r\n";
  auto out = read_all(body);
  ASSERT_FALSE(out.head_error);
  ASSERT_FALSE(out.content_error);
  ASSERT_EQ(out.parts.size(), 3u);
  EXPECT_EQ(out.parts[0].head.name, "a");
  EXPECT_EQ(out.parts[0].head.file_name, "one.txt");
  EXPECT_EQ(out.parts[0].head.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(out.parts[0].content, "hello");
  EXPECT_EQ(out.parts[1].head.name, "b");
  EXPECT_EQ(out.parts[1].head.file_name, "two.bin");
  EXPECT_EQ(out.parts[1].head.content_type, std::nullopt);
  EXPECT_EQ(out.parts[1].content, binary);
  EXPECT_EQ(out.parts[2].head.file_name, std::nullopt);
  EXPECT_EQ(out.parts[2].content, "no head at all");
}

TEST(MultipartReader, SkippingContentStillFindsTheNextPart) {
  std::string body = "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nfirst\r\n--XyZ\r\n"
                     "Content-Disposition: form-data; name=b\r\n\r\nsecond\r\n--XyZ--";
  Reader r(body, "XyZ");
  auto a = r.next_part();
  ASSERT_TRUE(a && *a);
  auto b = r.next_part();
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->name, "b");
  EXPECT_EQ(r.content().value(), "second");
  auto end = r.next_part();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(MultipartReader, FormWithoutPartsGivesNoPart) {
  auto out = read_all("--XyZ--\r\n");
  EXPECT_FALSE(out.head_error);
  EXPECT_TRUE(out.parts.empty());
}

TEST(MultipartReader, EmptyContentAndContentEndingInLineBreakAreKept) {
  auto out = read_all("--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n\r\n--XyZ\r\n"
                      "Content-Disposition: form-data; name=b\r\n\r\nline\r\n\r\n--XyZ--");
  ASSERT_EQ(out.parts.size(), 2u);
  EXPECT_EQ(out.parts[0].content, "");
  EXPECT_EQ(out.parts[1].content, "line\r\n");
}

TEST(MultipartReader, FileNamesFromPlainQuotedAndExtendedForms) {
  struct Case {
    std::string disposition;
    std::optional<std::string> file_name;
  };
  const std::vector<Case> cases = {
      {"form-data; name=f; filename=\"a b.txt\"", "a b.txt"},
      {"form-data; name=f; filename=plain.txt", "plain.txt"},
      {"form-data; name=f; filename=\"say \\\"hi\\\".txt\"", "say \"hi\".txt"},
      {"form-data; name=f; filename=\"C:\\dir\\a.txt\"", "C:\\dir\\a.txt"},  // browsers do not escape "\"
      // The form encoding of browsers and curl: %22, %0D and %0A are the quote, CR and LF; any other "%" is as sent.
      {"form-data; name=f; filename=\"na%22me.txt\"", "na\"me.txt"},
      {"form-data; name=f; filename=\"two%0D%0Alines%0A.txt\"", "two\r\nlines\n.txt"},
      {"form-data; name=f; filename=\"%22%22\"", "\"\""},
      {"form-data; name=f; filename=na%22me.txt", "na\"me.txt"},
      {"form-data; name=f; filename=\"100%.txt\"", "100%.txt"},
      {"form-data; name=f; filename=\"a%20b%41%0a%0d%2.txt%2\"", "a%20b%41%0a%0d%2.txt%2"},
      {"form-data; name=f; filename=\"%%22\"", "%\""},
      // An extended name is taken as it decodes: %22 there is the quote too, as any percent escape is.
      {"form-data; name=f; filename=\"x.txt\"; filename*=UTF-8''q%22%25.txt", "q\"%.txt"},
      {"form-data; name=f; filename=\"x;y=z.txt\"", "x;y=z.txt"},
      {"form-data; name=f; FileName=\"upper.txt\"", "upper.txt"},
      {"form-data; name=f; filename=\"\xed\x95\x9c.txt\"", "\xed\x95\x9c.txt"},
      {"form-data; name=f; filename=\"old.txt\"; filename*=UTF-8''%ED%95%9C%EA%B8%80.txt",
       "\xed\x95\x9c\xea\xb8\x80.txt"},
      {"form-data; name=f; filename*=utf-8'ko'%20space.txt", " space.txt"},
      {"form-data; name=f; filename*=ISO-8859-1''caf%E9.txt", "caf\xc3\xa9.txt"},
      // An extended name that does not decode falls back to the plain one.
      {"form-data; name=f; filename=\"fallback.txt\"; filename*=UTF-8''%FF%FE", "fallback.txt"},
      {"form-data; name=f; filename=\"fallback.txt\"; filename*=KOI8-R''abc", "fallback.txt"},
      {"form-data; name=f; filename=\"fallback.txt\"; filename*=UTF-8''%4", "fallback.txt"},
      // Invalid UTF-8 in a plain name is replaced, never passed on.
      {"form-data; name=f; filename=\"bad\xff.txt\"", "bad\xef\xbf\xbd.txt"},
      {"form-data; name=f", std::nullopt},
      {"form-data; name=f; filename=\"\"", ""},
  };
  for (const auto& c : cases) {
    std::string body = "--XyZ\r\nContent-Disposition: " + c.disposition + "\r\n\r\ndata\r\n--XyZ--";
    auto out = read_all(body);
    ASSERT_FALSE(out.head_error) << c.disposition << ": " << *out.head_error;
    ASSERT_EQ(out.parts.size(), 1u) << c.disposition;
    EXPECT_EQ(out.parts[0].head.file_name, c.file_name) << c.disposition;
  }
}

TEST(MultipartReader, MalformedFramingIsARefusalNotAGuess) {
  struct Case {
    const char* what;
    std::string body;
    bool head;  // fails while reading a head (else while reading content)
  };
  const std::vector<Case> cases = {
      {"empty body", "", true},
      {"no boundary anywhere", "just some text", true},
      {"other boundary", "--Other\r\nContent-Type: text/plain\r\n\r\nx\r\n--Other--", true},
      {"boundary line followed by text", "--XyZjunk\r\n\r\nx\r\n--XyZ--", true},
      {"head never ends", "--XyZ\r\nContent-Type: text/plain\r\n", true},
      {"line without a colon", "--XyZ\r\nnot a header\r\n\r\nx\r\n--XyZ--", true},
      {"bad content type", "--XyZ\r\nContent-Type: nonsense\r\n\r\nx\r\n--XyZ--", true},
      {"bare LF line ends", "--XyZ\nContent-Type: text/plain\n\nx\n--XyZ--", true},
      {"no closing boundary", "--XyZ\r\nContent-Type: text/plain\r\n\r\ncut off here", false},
      {"closing boundary without CRLF before it", "--XyZ\r\n\r\ncontent--XyZ--", false},
  };
  for (const auto& c : cases) {
    auto out = read_all(c.body);
    if (c.head) {
      EXPECT_TRUE(out.head_error) << c.what;
    } else {
      EXPECT_TRUE(out.content_error) << c.what;
    }
  }
}

TEST(MultipartReader, OverlongHeadIsRefused) {
  std::string body = "--XyZ\r\nX-Filler: " + std::string(Reader::max_head_bytes, 'a') + "\r\n\r\nx\r\n--XyZ--";
  auto out = read_all(body);
  ASSERT_TRUE(out.head_error);
  EXPECT_NE(out.head_error->find("too long"), std::string::npos);
}

TEST(MultipartReader, FoldedHeaderLinesAreJoined) {
  auto out = read_all("--XyZ\r\nContent-Disposition: form-data;\r\n name=a;\r\n\tfilename=\"f.txt\"\r\n\r\nx\r\n--XyZ--");
  ASSERT_FALSE(out.head_error) << *out.head_error;
  ASSERT_EQ(out.parts.size(), 1u);
  EXPECT_EQ(out.parts[0].head.file_name, "f.txt");
}

TEST(MultipartReader, BodyCutAtTheLimitReportsTheLimit) {
  std::string body = "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nthe rest was cut";
  auto out = read_all(body, "XyZ", /*truncated=*/true);
  ASSERT_TRUE(out.content_error);
  EXPECT_EQ(*out.content_error, "length limit exceeded");
  auto head_cut = read_all("--XyZ\r\nContent-Disposition: form-da", "XyZ", true);
  ASSERT_TRUE(head_cut.head_error);
  EXPECT_EQ(*head_cut.head_error, "length limit exceeded");
}

TEST(MultipartReader, AfterAFailureEveryCallFails) {
  Reader r("--XyZ\r\nbroken\r\n\r\nx\r\n--XyZ--", "XyZ");
  EXPECT_FALSE(r.next_part());
  EXPECT_FALSE(r.next_part());
  EXPECT_FALSE(r.content());
}

TEST(MultipartDecode, ExtendedValues) {
  EXPECT_EQ(decode_ext_value("UTF-8''a%20b"), "a b");
  EXPECT_EQ(decode_ext_value("UTF-8'en'x"), "x");
  EXPECT_EQ(decode_ext_value("UTF-8''"), "");
  EXPECT_EQ(decode_ext_value("a%20b"), std::nullopt);     // no charset
  EXPECT_EQ(decode_ext_value("UTF-8''a b"), std::nullopt);  // a blank must be encoded
  EXPECT_EQ(decode_ext_value("UTF-8''%zz"), std::nullopt);
  EXPECT_EQ(decode_ext_value("UTF-8''%C3"), std::nullopt);  // a cut character
}

}  // namespace
}  // namespace tavrel::adapters::multipart
