#include "domain/surface/checks.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/surface/surface_json.hpp"

namespace tavrel::domain::surface {
namespace {

TEST(CheckOpenUrl, NormalisesAddresses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"example.com/path?q=1", "https://example.com/path?q=1"},
      {"  Example.COM/Path  ", "https://Example.COM/Path"},
      {"localhost:3000/x", "http://localhost:3000/x"},
      {"LOCALHOST", "http://LOCALHOST"},
      {"127.0.0.1:8788", "http://127.0.0.1:8788"},
      {"127.whatever", "http://127.whatever"},
      {"0.0.0.0:80", "http://0.0.0.0:80"},
      {"10.0.0.1", "https://10.0.0.1"},
      {"http://a.test/Keep?Case#H", "http://a.test/Keep?Case#H"},
      {"HTTPS://A.test/P", "https://A.test/P"},
      {"hTTp://x", "http://x"},
  };
  for (const auto& [in, out] : cases) {
    auto r = check_open_url(in);
    ASSERT_TRUE(r) << in << ": " << r.error().text;
    EXPECT_EQ(*r, out) << in;
  }
}

TEST(CheckOpenUrl, RefusesEmptyBlankAndForeignSchemes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "주소가 비었습니다"},
      {" \t\n", "주소가 비었습니다"},
      {"\u3000", "주소가 비었습니다"},  // ideographic space is white space too
      {" a b.com ", "주소에 빈칸이 있습니다: a b.com"},
      {"a\u00a0b.com", "주소에 빈칸이 있습니다: a\u00a0b.com"},
      {"ftp://files.test", "http·https 주소만 엽니다: ftp://files.test"},
      {"javascript://%0aalert(1)", "http·https 주소만 엽니다: javascript://%0aalert(1)"},
      {"JavaScript:alert(1)", "http·https 주소만 엽니다: JavaScript:alert(1)"},
      {"file:/etc/passwd", "http·https 주소만 엽니다: file:/etc/passwd"},
      {"data:text/html,<b>", "http·https 주소만 엽니다: data:text/html,<b>"},
      // Everything before the first "://" counts as the scheme.
      {"host?next=http://x", "http·https 주소만 엽니다: host?next=http://x"},
      {"  http://  ", "주소가 비었습니다: http://"},
      {"https://", "주소가 비었습니다: https://"},
  };
  for (const auto& [in, text] : cases) {
    auto r = check_open_url(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().kind, ErrorKind::invalid);
    EXPECT_EQ(r.error().text, text) << in;
  }
}

domain::SurfaceQuery query(std::string json) {
  auto q = json::from_json_text<domain::SurfaceQuery>(json);
  EXPECT_TRUE(q) << json;
  return *q;
}

TEST(CheckSurfaceTarget, RulesByAction) {
  struct Case {
    std::string body;
    std::string refusal;  // empty: passes unchanged
  };
  const std::vector<Case> cases = {
      {R"({"kind":"browser","ask":"shot"})", ""},
      {R"({"kind":"browser_act","act":{"op":"click","x":1}})", "겨눌 곳이 없습니다 — 선택자·글·좌표 중 하나를 주세요"},
      {R"({"kind":"browser_act","act":{"op":"click"}})", "겨눌 곳이 없습니다 — 선택자·글·좌표 중 하나를 주세요"},
      {R"({"kind":"browser_act","act":{"op":"click","x":1,"y":-2}})", ""},
      {R"({"kind":"browser_act","act":{"op":"click","selector":""}})", ""},
      {R"({"kind":"browser_act","act":{"op":"hover","y":5}})", "겨눌 곳이 없습니다 — 선택자·글·좌표 중 하나를 주세요"},
      {R"({"kind":"browser_act","act":{"op":"hover","text":"OK"}})", ""},
      {R"({"kind":"browser_act","act":{"op":"type","value":"x"}})", ""},  // type is not checked for a target
      {R"({"kind":"browser_act","act":{"op":"key","key":"  "}})", "키가 비었습니다"},
      {R"({"kind":"browser_act","act":{"op":"key","key":" Enter "}})", ""},
      {R"({"kind":"browser_act","act":{"op":"wait","ms":12000}})", ""},
      {R"({"kind":"browser_act","act":{"op":"wait","ms":12001}})", "기다림은 12000ms 까지입니다"},
      {R"({"kind":"browser_act","act":{"op":"wait"}})", ""},
      {R"({"kind":"browser_act","act":{"op":"tab_new"}})", ""},
      {R"({"kind":"browser_act","act":{"op":"tab_new","url":"file:/x"}})", "http·https 주소만 엽니다: file:/x"},
      {R"({"kind":"browser_act","act":{"op":"eval","js":"1"}})", ""},
  };
  for (const auto& c : cases) {
    auto q = query(c.body);
    auto r = check_surface_target(q);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().text;
      EXPECT_EQ(*r, q) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().text, c.refusal) << c.body;
    }
  }
}

TEST(CheckSurfaceTarget, NewTabAddressIsNormalised) {
  auto r = check_surface_target(query(R"({"kind":"browser_act","act":{"op":"tab_new","url":" localhost:5173 "}})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(json::to_json_text(*r), R"({"kind":"browser_act","act":{"op":"tab_new","url":"http://localhost:5173"}})");
}

}  // namespace
}  // namespace tavrel::domain::surface
