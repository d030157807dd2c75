#include "adapters/http/download.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrel::adapters::http {
namespace {

std::map<std::string, std::string> headers_of(std::string content_type, std::string file_name) {
  domain::Attachment a{"id1", std::move(file_name), "id1-x", std::move(content_type), 3};
  std::map<std::string, std::string> m;
  for (auto& [k, v] : download_headers(a)) {
    EXPECT_FALSE(m.contains(k)) << k;
    m[k] = v;
  }
  return m;
}

TEST(DownloadHeaders, PassiveTypesAreInlineWithLongCaching) {
  auto h = headers_of("image/png", "사진 1.png");
  EXPECT_EQ(h["Content-Type"], "image/png");
  EXPECT_EQ(h["Cache-Control"], "private, max-age=31536000, immutable");
  EXPECT_EQ(h["Content-Disposition"], "inline; filename*=UTF-8''%EC%82%AC%EC%A7%84%201.png");
  EXPECT_EQ(h["X-Content-Type-Options"], "nosniff");
  EXPECT_FALSE(h.contains("Content-Security-Policy"));
}

TEST(DownloadHeaders, ActiveTypesAreSandboxedDownloads) {
  for (std::string type : {"text/html", "TEXT/HTML; charset=utf-8", "application/xhtml+xml", "image/svg+xml",
                           "text/xml", "application/xml", "application/rss+xml", "text/javascript",
                           "application/javascript", "application/x-javascript", "application/ecmascript",
                           "text/xsl", "multipart/x-mixed-replace; boundary=a"}) {
    auto h = headers_of(type, "page.html");
    EXPECT_EQ(h["Content-Disposition"], "attachment; filename*=UTF-8''page.html") << type;
    EXPECT_EQ(h["Content-Security-Policy"], "sandbox") << type;
    EXPECT_EQ(h["X-Content-Type-Options"], "nosniff") << type;
  }
  for (std::string type : {"text/plain", "application/pdf", "image/jpeg", "application/json", "video/mp4"}) {
    EXPECT_FALSE(is_active_content_type(type)) << type;
  }
}

TEST(DownloadHeaders, ContentTypeThatIsNoHeaderValueBecomesOctetStream) {
  EXPECT_EQ(servable_content_type("text/plain; charset=utf-8"), "text/plain; charset=utf-8");
  EXPECT_EQ(servable_content_type("  image/png "), "image/png");
  for (const std::string& bad : std::vector<std::string>{"", "   ", "text/html\r\nSet-Cookie: a=b", std::string("text/plain\0", 11),
                          "image/p\xc3\xa9ng", "nonsense", "/png", "image/", "text /plain"}) {
    EXPECT_EQ(servable_content_type(bad), "application/octet-stream") << bad;
  }
  // A header-injection attempt in the stored type is neither passed on nor served inline as HTML.
  auto h = headers_of("text/html\r\nX-Evil: 1", "a.html");
  EXPECT_EQ(h["Content-Type"], "application/octet-stream");
}

TEST(DownloadHeaders, FileNameCannotBreakTheHeader) {
  auto h = headers_of("text/plain", "a\"; filename=evil.html\r\nSet-Cookie: x=1");
  const std::string& d = h["Content-Disposition"];
  EXPECT_EQ(d, "inline; filename*=UTF-8''a%22%3B%20filename%3Devil.html%0D%0ASet-Cookie%3A%20x%3D1");
  for (char c : d) {
    EXPECT_TRUE(c >= 0x20 && c < 0x7f) << static_cast<int>(c);
  }
}

}  // namespace
}  // namespace tavrel::adapters::http
