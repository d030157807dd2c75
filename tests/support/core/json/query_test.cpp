#include "support/core/json/http.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace query_fixture {

struct ListQuery {
  std::optional<std::uint32_t> limit;
  std::optional<bool> archived;
  std::optional<std::int64_t> before;
};

struct SearchQuery {
  std::string q;
  std::optional<std::uint32_t> limit;
};

struct OpenQuery {
  std::string path;
};

struct SendBody {
  std::string text;
  std::optional<double> lat;
};

}  // namespace query_fixture

namespace json = tavrel::json;
using namespace query_fixture;

template <>
struct tavrel::json::Describe<ListQuery> {
  static constexpr std::string_view name = "ListQuery";
  static constexpr auto fields = std::tuple{
      json::field("limit", &ListQuery::limit),
      json::field("archived", &ListQuery::archived),
      json::field("before", &ListQuery::before),
  };
};
template <>
struct tavrel::json::Describe<SearchQuery> {
  static constexpr std::string_view name = "SearchQuery";
  static constexpr auto fields = std::tuple{
      json::field("q", &SearchQuery::q, json::with_default),
      json::field("limit", &SearchQuery::limit),
  };
};
template <>
struct tavrel::json::Describe<OpenQuery> {
  static constexpr std::string_view name = "Open";
  static constexpr auto fields = std::tuple{json::field("path", &OpenQuery::path)};
};
template <>
struct tavrel::json::Describe<SendBody> {
  static constexpr std::string_view name = "SendBody";
  static constexpr auto fields = std::tuple{
      json::field("text", &SendBody::text),
      json::field("lat", &SendBody::lat),
  };
};

namespace tavrel::json {
namespace {

template <class T>
std::string query_error(std::string_view q) {
  auto r = from_query<T>(q);
  if (r) return "(read)";
  return r.error().text();
}

TEST(JsonQuery, ReadsTypedValues) {
  auto q = from_query<ListQuery>("limit=20&archived=true&before=1700000000000&unknown=x");
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_EQ(q->limit, 20u);
  EXPECT_EQ(q->archived, true);
  EXPECT_EQ(q->before, 1700000000000);
  auto none = from_query<ListQuery>("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->limit || none->archived || none->before);
  auto neg = from_query<ListQuery>("before=-5&&");
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->before, -5);
}

TEST(JsonQuery, ConversionErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"limit=", "cannot parse integer from empty string"},
      {"limit", "cannot parse integer from empty string"},
      {"limit=-1", "invalid digit found in string"},
      {"limit=+", "invalid digit found in string"},
      {"limit=1.5", "invalid digit found in string"},
      {"limit=%201", "invalid digit found in string"},
      {"limit=4294967296", "number too large to fit in target type"},
      {"before=-9223372036854775809", "number too small to fit in target type"},
      {"before=-", "invalid digit found in string"},
      {"archived=1", "provided string was not `true` or `false`"},
      {"archived=yes", "provided string was not `true` or `false`"},
      {"archived=True", "provided string was not `true` or `false`"},
      {"limit=5&limit=6", "duplicate field `limit`"},
      // "+" decodes to a space before the number is read.
      {"limit=+20", "invalid digit found in string"},
  };
  for (const auto& [q, error] : cases) EXPECT_EQ(query_error<ListQuery>(q), error) << q;
  auto plus = from_query<ListQuery>("limit=%2B20&before=%2D3");
  ASSERT_TRUE(plus) << plus.error().text();
  EXPECT_EQ(plus->limit, 20u);
  EXPECT_EQ(plus->before, -3);
}

TEST(JsonQuery, TextsAreDecoded) {
  auto s = from_query<SearchQuery>("q=a+b%20c%ED%95%9C%2");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->q, "a b c한%2");
  auto empty = from_query<SearchQuery>("q=");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->q, "");
  auto absent = from_query<SearchQuery>("limit=3");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->q, "");
  auto bad_utf8 = from_query<SearchQuery>("q=%FF");
  ASSERT_TRUE(bad_utf8);
  EXPECT_EQ(bad_utf8->q, "\xEF\xBF\xBD");
  auto key_decoded = from_query<SearchQuery>("%71=x");
  ASSERT_TRUE(key_decoded);
  EXPECT_EQ(key_decoded->q, "x");
}

TEST(JsonQuery, RequiredKeys) {
  EXPECT_EQ(query_error<OpenQuery>(""), "missing field `path`");
  EXPECT_EQ(query_error<OpenQuery>("other=1"), "missing field `path`");
  auto empty = from_query<OpenQuery>("path=");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->path, "");
}

TEST(JsonHttp, ContentTypes) {
  for (const char* t : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                        "application/vnd.api+json", "application/merge-patch+json ; q=1"}) {
    EXPECT_TRUE(is_json_content_type(t)) << t;
  }
  for (const char* t : {"", "text/json", "application/jsonx", "application/json-seq", "text/plain",
                        "application/", "/json", "application/+json", "application json"}) {
    EXPECT_FALSE(is_json_content_type(t)) << t;
  }
}

TEST(JsonHttp, BodyRefusals) {
  auto no_type = read_json_body<SendBody>(std::nullopt, R"({"text":"x"})");
  ASSERT_FALSE(no_type);
  EXPECT_EQ(no_type.error(), (HttpRefusal{415, "Expected request with `Content-Type: application/json`"}));
  EXPECT_EQ(read_json_body<SendBody>("text/plain", "{}").error().status, 415);

  auto empty = read_json_body<SendBody>("application/json", "{}");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), (HttpRefusal{422, "Failed to deserialize the JSON body into the target type: "
                                             "missing field `text` at line 1 column 2"}));
  auto nested = read_json_body<SendBody>("application/json", R"({"text":"x","lat":"n"})");
  EXPECT_EQ(nested.error().body,
            "Failed to deserialize the JSON body into the target type: lat: invalid type: string \"n\", "
            "expected f64 at line 1 column 21");
  auto broken = read_json_body<SendBody>("application/json", R"({"text":)");
  EXPECT_EQ(broken.error().status, 400);
  EXPECT_EQ(broken.error().body, "Failed to parse the request body as JSON: text: EOF while parsing a value at line 1 column 8");
  auto trailing = read_json_body<SendBody>("application/json", R"({"text":"a"} {"text":"b"})");
  EXPECT_EQ(trailing.error().status, 400);
  EXPECT_EQ(trailing.error().body, "Failed to parse the request body as JSON: trailing characters at line 1 column 14");
  auto ok = read_json_body<SendBody>("application/json; charset=utf-8", R"({"text":"x"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->text, "x");
}

TEST(JsonHttp, QueryRefusal) {
  auto r = read_query<ListQuery>("limit=");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (HttpRefusal{400, "Failed to deserialize query string: cannot parse integer from empty string"}));
  EXPECT_TRUE(read_query<ListQuery>("limit=3"));
}

}  // namespace
}  // namespace tavrel::json
