#include "domain/links/link.hpp"

#include <gtest/gtest.h>

namespace tavrel::domain::link {
namespace {

using std::nullopt;

TEST(LinkHost, SchemeUserInfoAndPort) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://Example.COM/path?q=1#x", "example.com"},
      {"http://user:pw@Host.Example:8080/", "host.example"},
      {"http://a@b@Last.example?x", "last.example"},
      {"https://example.com#frag", "example.com"},
      {"HTTPS://example.com/", nullopt},
      {"ftp://example.com/", nullopt},
      {"https://", nullopt},
      {"https://:443/path", nullopt},
      {"http:/", nullopt},
      {"example.com", nullopt},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(host_of(url), host) << url;
}

TEST(LinkVideo, HostsAndOembedAddress) {
  const std::pair<const char*, bool> cases[] = {
      {"https://youtube.com/watch?v=1", true},
      {"https://www.YouTube.com/watch?v=1", true},
      {"https://m.youtube.com/watch?v=1", true},
      {"https://youtu.be/abc", true},
      {"https://www.youtube-nocookie.com/embed/abc", true},
      {"https://a.www.youtube-nocookie.com/embed/abc", false},
      {"https://notyoutube.com/watch", false},
      {"https://youtube.com.evil.example/", false},
      {"youtube.com/watch", false},
  };
  for (const auto& [url, video] : cases) {
    EXPECT_EQ(is_video_link(url), video) << url;
    EXPECT_EQ(oembed_url(url).has_value(), video) << url;
  }
  EXPECT_EQ(oembed_url("https://youtube.com/watch?v=a b&t=1"),
            "https://www.youtube.com/oembed?format=json&url=https%3A%2F%2Fyoutube.com%2Fwatch%3Fv%3Da%20b%26t%3D1");
  EXPECT_EQ(oembed_url("https://youtu.be/한~_.-"),
            "https://www.youtube.com/oembed?format=json&url=https%3A%2F%2Fyoutu.be%2F%ED%95%9C~_.-");
}

TEST(LinkEntities, DecodesOnceAndKeepsWhatItDoesNotKnow) {
  EXPECT_EQ(decode_entities("&lt;b&gt; &amp;amp; &#x48;&#105; &hellip; &AMP; &#xD800; &#+65;"),
            "<b> &amp; Hi &hellip; &AMP; &#xD800; A");
  EXPECT_EQ(decode_entities("&quot;a&apos;b&#39;c&nbsp;d&#X41;&#x+42;"), "\"a'b'c dAB");
  EXPECT_EQ(decode_entities("no references"), "no references");
  EXPECT_EQ(decode_entities("a & b; c"), "a & b; c");  // a name with a blank is not a reference
  EXPECT_EQ(decode_entities("&; &#; &#x; &#-1; &#xFFFFFFFF; &#1114112; &#x10FFFF;"),
            "&; &#; &#x; &#-1; &#xFFFFFFFF; &#1114112; \U0010FFFF");
  // The ";" must lie within 12 bytes of the "&".
  EXPECT_EQ(decode_entities("&#000000065;"), "A");                 // 12 bytes
  EXPECT_EQ(decode_entities("&#0000000065;"), "&#0000000065;");    // 13 bytes
  EXPECT_EQ(decode_entities("&abcdefghijk;&lt;"), "&abcdefghijk;<");
  EXPECT_EQ(decode_entities("&amp"), "&amp");
}

TEST(LinkClean, SuffixesEdgesSiteNamesAndLength) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  My   great\tvideo  - YouTube", "My great video"},
      {"Song \u2013 YouTube", "Song"},
      {"Page | YouTube", "Page"},
      {"Page | Other site", "Page | Other site"},
      {"A - B - YouTube", "A - B"},
      {"Page - youtube", "Page - youtube"},  // the site's name is matched in its own case
      {"YouTube", nullopt},
      {"youtube", nullopt},
      {"X", nullopt},
      {"Twitter", nullopt},
      {"\u2014 Hello \u2014", "Hello"},
      {"- YouTube", nullopt},
      {" - YouTube", nullopt},
      {"·|–  ", nullopt},
      {"", nullopt},
      {"Tom &amp; Jerry", "Tom & Jerry"},
      {"a&nbsp;&nbsp;b", "a b"},
      {std::string(61, 'a'), std::string(60, 'a')},
      {std::string(60, 'b'), std::string(60, 'b')},
      {"가나다라마바사아자차카타파하가나다라마바사아자차카타파하가나다라마바사아자차카타파하가나다라마바사아자차카타파하가나다라마",
       "가나다라마바사아자차카타파하가나다라마바사아자차카타파하가나다라마바사아자차카타파하가나다라마바사아자차카타파하가나다라"},
  };
  for (const auto& [raw, clean] : cases) EXPECT_EQ(clean_title(raw), clean) << raw;
}

TEST(LinkPageTitle, OpenGraphFirstThenTitleElement) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"(<html><head><meta property="og:title" content="OG Title"><title>Plain</title></head>)", "OG Title"},
      {R"(<TITLE>Plain</TITLE><META Property='og:title' Content = 'After &amp; Case'>)", "After & Case"},
      {R"(<meta property="og:title" content=""><title>Fallback - YouTube</title>)", "Fallback"},
      {R"(<meta property="og:title" content="YouTube"><title>Fallback</title>)", "Fallback"},
      {R"(<meta property="og:title" content=abc><meta name="og:title" content="Second">)", "Second"},
      {R"(<meta name="description" content="not this"><title>T</title>)", "T"},
      {R"(<meta property="og:title" contents="x" content="y">)", "y"},
      {R"(<meta property="og:title" content="unclosed><title>T</title>)", "T"},
      {R"(<meta property="og:title" content="no end)", nullopt},
      {R"(<title>Never closed)", nullopt},
      {R"(<title)", nullopt},
      {R"(<p>no title</p>)", nullopt},
      {"<title>\n  Multi\n  line\n</title>", "Multi line"},
  };
  for (const auto& [page, title] : cases) EXPECT_EQ(html_title(page), title) << page;
}

TEST(LinkOembedTitle, TheAnswersTopLevelTitleCleaned) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"title":"A  talk &amp; more - YouTube","author_name":"x"})", "A talk & more"},
      {R"({"author_name":"x"})", nullopt},
      {R"({"title":5})", nullopt},
      {R"({"title":"YouTube"})", nullopt},
      {R"({"html":{"title":"nested"}})", nullopt},
      {R"(["title","array"])", nullopt},
      {R"({"title":"cut)", nullopt},
      {"", nullopt},
  };
  for (const auto& [answer, title] : cases) EXPECT_EQ(oembed_title(answer), title) << answer;
}

}  // namespace
}  // namespace tavrel::domain::link
