#include "adapters/http/etag.hpp"

#include <gtest/gtest.h>

#include "adapters/http/coding.hpp"
#include "adapters/http/test_util.hpp"

namespace tavrel::adapters::http {
namespace {

using tavrel::testing::header_or;

http::Headers with(std::initializer_list<std::pair<std::string, std::string>> list) {
  http::Headers h;
  for (const auto& [k, v] : list) h.add(k, v);
  return h;
}

std::string body_of(std::size_t n, char fill = 'x') {
  std::string body = "[\"";
  body += std::string(n - 4, fill);
  body += "\"]";
  return body;
}

TEST(Etag, IsSipHashOfTheBytesWithoutLeadingZeros) {
  EXPECT_EQ(etag_of(R"({"threads":[]})"), "\"9415dc1b309144c\"");
  EXPECT_EQ(etag_of("abc"), "\"ef09e0f4895a251d\"");
  EXPECT_NE(etag_of(R"({"a":1,"b":2})"), etag_of(R"({"b":2,"a":1})"));
}

TEST(Etag, ConditionalRequestsGetABare304) {
  const std::string body = R"({"threads":[]})";
  const std::string tag = etag_of(body);
  struct Case {
    std::string if_none_match;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {tag, 304},
      {"W/" + tag, 304},
      {"W/W/" + tag, 304},
      {"\"other\", " + tag, 304},
      {"*", 200},
      {"\"other\"", 200},
      {tag + "\xc3\xa9", 200},  // unreadable: as if absent
  };
  for (const auto& c : cases) {
    auto res = json_with_etag(with({{"if-none-match", c.if_none_match}}), body);
    EXPECT_EQ(res.status, c.status) << c.if_none_match;
    EXPECT_EQ(header_or(res, "etag"), tag);
    if (c.status == 304) {
      EXPECT_EQ(res.headers.size(), 1u);
      EXPECT_TRUE(res.body.bytes().empty());
    }
  }
}

TEST(Etag, LargeBodiesGoOutGzipCompressedWhenAccepted) {
  const std::string small = body_of(kGzipThreshold - 1);
  auto plain = json_with_etag(with({{"accept-encoding", "gzip"}}), small);
  EXPECT_FALSE(plain.headers.has("content-encoding"));
  EXPECT_FALSE(plain.headers.has("vary"));
  EXPECT_EQ(plain.body.bytes(), small);
  EXPECT_EQ(header_or(plain, "content-type"), "application/json");

  const std::string large = body_of(kGzipThreshold, 'y');
  struct Case {
    std::string accept;
    bool gzip;
  };
  for (const auto& c : std::vector<Case>{{"gzip", true},
                                         {"br, gzip;q=0", true},
                                         {"GZIP", false},
                                         {"x-gzip", false},
                                         {"deflate, br", false}}) {
    auto res = json_with_etag(with({{"accept-encoding", c.accept}}), large);
    EXPECT_EQ(res.headers.has("content-encoding"), c.gzip) << c.accept;
    if (c.gzip) {
      EXPECT_EQ(header_or(res, "vary"), "accept-encoding");
      EXPECT_EQ(http::decompress(http::Coding::gzip, res.body.bytes()), large);
    }
  }
}

TEST(GzipCache, HandsOutTheSameBytesAndDropsTheOldestPastSixteenMebibytes) {
  const std::string body = body_of(kGzipThreshold, 'z');
  const std::string tag = etag_of(body);
  auto first = gzip_cached(tag, body);
  auto second = gzip_cached(tag, body);
  ASSERT_TRUE(first);
  EXPECT_EQ(first.get(), second.get());  // served from the cache, not compressed again

  // Incompressible bodies of 4 MiB: after five more, the first entry is gone even though it was hit.
  std::string noise(4 * 1024 * 1024, '\0');
  std::uint32_t x = 12345;
  for (auto& c : noise) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  for (int i = 0; i < 5; ++i) {
    noise[0] = static_cast<char>('a' + i);
    gzip_cached(etag_of(noise), noise);
  }
  auto again = gzip_cached(tag, body);
  EXPECT_NE(again.get(), first.get());
  EXPECT_EQ(*again, *first);

  EXPECT_EQ(gzip_cached("\"small\"", "{}"), nullptr);
}


// A kept ETag holds only for the version it was read under: a write drops it, and a list read under an older
// version (a read that overlapped a write) is never kept, however late it arrives.
TEST(ListEtags, KeepOnlyWhatWasReadUnderTheCurrentVersion) {
  auto writes = std::make_shared<app::WriteVersion>();
  ListEtags etags(writes, 2);
  const std::uint64_t v0 = etags.version();
  etags.keep(v0, "a", "\"1\"");
  EXPECT_EQ(etags.find(v0, "a"), "\"1\"");
  EXPECT_EQ(etags.find(v0, "b"), std::nullopt);

  writes->bump();
  const std::uint64_t v1 = etags.version();
  EXPECT_EQ(etags.find(v0, "a"), std::nullopt);  // read before the write
  EXPECT_EQ(etags.find(v1, "a"), std::nullopt);  // nothing kept yet for the new version
  etags.keep(v1, "a", "\"2\"");
  etags.keep(v0, "b", "\"stale\"");  // a slow read from before the write
  EXPECT_EQ(etags.find(v1, "a"), "\"2\"");
  EXPECT_EQ(etags.find(v1, "b"), std::nullopt);

  // A full table starts over; the newest list stays.
  etags.keep(v1, "b", "\"3\"");
  etags.keep(v1, "c", "\"4\"");
  EXPECT_EQ(etags.find(v1, "a"), std::nullopt);
  EXPECT_EQ(etags.find(v1, "c"), "\"4\"");
}

// Keys carry the query's own texts, each up to the head's limit: however long the keys a caller makes, the table
// holds no more of them than its bytes allow, starting over as a full one does; a list whose key alone passes that
// is answered in full, never kept.
TEST(ListEtags, HoldNoMoreBytesOfKeysThanTheirBound) {
  auto writes = std::make_shared<app::WriteVersion>();
  ListEtags etags(writes);
  const std::uint64_t v = etags.version();
  etags.keep(v, "first", "\"1\"");
  const std::size_t key_bytes = 60 * 1024;  // a `before_id` of a request head near its limit
  std::string last;
  for (std::size_t i = 0; i * key_bytes <= kListEtagsBytes; ++i) {
    const std::optional<std::string> before_id = std::string(key_bytes, 'a') + std::to_string(i);
    last = ListKey("threads").add(before_id).take();
    etags.keep(v, last, "\"2\"");
  }
  EXPECT_EQ(etags.find(v, "first"), std::nullopt) << "the keys held more than their bytes";
  EXPECT_EQ(etags.find(v, last), "\"2\"");
  const std::string huge(kListEtagsBytes + 1, 'z');
  etags.keep(v, huge, "\"3\"");
  EXPECT_EQ(etags.find(v, huge), std::nullopt);
  EXPECT_EQ(etags.find(v, last), "\"2\"");
}

TEST(ListKey, PartsAreLengthPrefixedSoNoTwoListsShareAKey) {
  // Lists whose parts, run together, read the same: each gets a key of its own.
  const std::pair<std::string, std::string> distinct[] = {
      {ListKey("messages").add("a:1").add(std::string_view("b")).take(),
       ListKey("messages").add("a").add(std::string_view("1:b")).take()},
      {ListKey("messages").add("ab").add(std::string_view("")).take(),
       ListKey("messages").add("a").add(std::string_view("b")).take()},
      {ListKey("threads").take(), ListKey("thread").add(std::string_view("s")).take()},
  };
  for (const auto& [a, b] : distinct) EXPECT_NE(a, b) << a;
  const std::optional<std::string> none;
  EXPECT_EQ(ListKey("threads").add(std::optional<std::uint32_t>(100)).add(none).add(std::optional(false)).take(),
            "7:threads3:1001:-1:0");
}

}  // namespace
}  // namespace tavrel::adapters::http
