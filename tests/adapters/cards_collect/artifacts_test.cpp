#include "adapters/cards_collect/artifacts.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/run_coro.hpp"

namespace tavrel::adapters::cards_collect {
namespace {

using testing::run_coro;

// curl stand-in: a page fetch answers from `pages`, a header probe from `heads`; anything else fails to start.
struct FakeCurl {
  std::map<std::string, std::string> pages;
  std::map<std::string, std::string> heads;
  std::vector<std::vector<std::string>> calls;

  Tools tools() {
    Tools t;
    t.run = [this](async::Command cmd, async::RunOptions) -> boost::asio::awaitable<Result<async::Output>> {
      calls.push_back(cmd.args);
      const bool head = std::find(cmd.args.begin(), cmd.args.end(), "--head") != cmd.args.end();
      auto& table = head ? heads : pages;
      auto it = table.find(cmd.args.back());
      if (it == table.end()) co_return fail(Error::upstream("not started"));
      async::Output out;
      out.out = it->second;
      co_return out;
    };
    return t;
  }
};

std::string html(std::string_view title) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<title>" + std::string(title) + "</title>";
}

json::Value artifact(FakeCurl& curl, std::string link, std::string answer, std::string name = "갈래 이름") {
  TitleCache cache;
  const Tools tools = curl.tools();
  return run_coro(link_artifact(std::move(link), std::move(answer), std::move(name), cache, tools));
}

TEST(CardArtifacts, KindsByPattern) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://a.b/x.PNG?w=1", "image"},          {"https://github.com/o/r/pull/12", "pr"},
      {"https://a.b/clip.webm", "video"},          {"https://a.b/doc.hwpx", "doc"},
      {"https://a.b/page.html?x", "doc"},          {"https://a.b/data.csv", "link"},
      {"https://github.com/o/r/pull/x", "link"},   {"https://a.b/x.png/more", "link"},
  };
  for (auto& [link, kind] : cases) EXPECT_EQ(link_kind(link), kind) << link;
}

TEST(CardArtifacts, TitlesFromTheLink) {
  EXPECT_EQ(title_from_link("https://a.b/final_report-v2.pdf", "doc"), "final report v2");
  EXPECT_EQ(title_from_link("https://a.b/dir/", "link"), "");
  EXPECT_EQ(title_from_link("https://github.com/own/repo/pull/42/", "pr"), "#42 · own/repo");
  EXPECT_EQ(title_from_link("https://github.com/own/repo/pull/42/files", "pr"), "#files · own/repo");
}

TEST(CardArtifacts, TitleUsefulness) {
  const std::pair<const char*, TitleUse> cases[] = {
      {"링크", TitleUse::dropped},   {" PDF (2쪽) ", TitleUse::dropped}, {"갱신 링크", TitleUse::dropped},
      {"(괄호만)", TitleUse::dropped}, {"abc123", TitleUse::last_resort}, {"ABC123", TitleUse::useful},
      {"a-b", TitleUse::useful},      {"최종 보고서", TitleUse::useful},
  };
  for (auto& [title, use] : cases) EXPECT_EQ(title_use(title), use) << title;
}

TEST(CardArtifacts, FinalTitle) {
  EXPECT_EQ(final_title("최종 보고서", "PDF", "https://a.b/r.pdf"), "PDF · 최종 보고서");
  EXPECT_EQ(final_title("pdf 사본", "PDF", "https://a.b/r.pdf"), "pdf 사본");
  EXPECT_EQ(final_title("안내", "링크", "https://ex.com/"), "링크 · 안내 · ex.com");
  EXPECT_EQ(final_title("ex.com", "링크", "https://ex.com/"), "링크 · ex.com");
  EXPECT_EQ(final_title("자료: PDF", "PDF", "https://a.b/r.pdf"), "PDF · 자료");
  EXPECT_EQ(final_title(std::string(60, 'x'), "PDF", "https://a.b/r.pdf"), "PDF · " + std::string(38, 'x'));
}

TEST(CardArtifacts, DownloadNames) {
  EXPECT_EQ(disposition_name("attachment; filename*=UTF-8''%EB%B3%B4%EA%B3%A0_%EC%84%9C.pdf"), "보고 서");
  EXPECT_EQ(disposition_name("attachment; filename=\"my-file_v1.HWP\""), "my file v1");
  EXPECT_EQ(disposition_name("inline"), std::nullopt);
}

TEST(CardArtifacts, ArtifactTitleSources) {
  FakeCurl curl;
  // A label ending in a colon before a PDF link.
  EXPECT_EQ(artifact(curl, "https://a.b/x1.pdf.", "앞\n최종 보고서:\nhttps://a.b/x1.pdf."),
            json::Value::object({{"kind", "doc"}, {"url", "https://a.b/x1.pdf"}, {"title", "PDF · 최종 보고서"}}));
  EXPECT_TRUE(curl.calls.empty());

  // A pull request without label or page title.
  EXPECT_EQ(artifact(curl, "https://github.com/own/repo/pull/7", "https://github.com/own/repo/pull/7").get("title"),
            json::Value("PR · #7 · own/repo"));

  // A web page ending in "/": no label, no title, no file name.
  EXPECT_EQ(artifact(curl, "https://ex.com/", "https://ex.com/").get("title"), json::Value("링크 · ex.com"));

  // A useless label on a web page: the page title, without another test.
  curl.pages["https://ex.com/p"] = html("pdf");
  EXPECT_EQ(artifact(curl, "https://ex.com/p", "링크\nhttps://ex.com/p").get("title"), json::Value("링크 · pdf · ex.com"));

  // A useless label on a file: the download name.
  curl.heads["https://ex.com/f.zip"] =
      "HTTP/1.1 302\r\nLocation: /g\r\n\r\nHTTP/1.1 200\r\nContent-Disposition: attachment; filename=\"최종_안.zip\"\r\n\r\n";
  EXPECT_EQ(artifact(curl, "https://ex.com/f.zip", "PDF\nhttps://ex.com/f.zip").get("title"),
            json::Value("압축 · 최종 안"));

  // A bare token is the last resort, before the thread's name.
  EXPECT_EQ(artifact(curl, "https://ex.com/abc12.csv", "https://ex.com/abc12.csv").get("title"),
            json::Value("표 · abc12"));
  EXPECT_EQ(artifact(curl, "https://ex.com/%EB%AC%B8%EC%84%9C.md", "x https://ex.com/%EB%AC%B8%EC%84%9C.md", "").get("title"),
            json::Value("문서 · %EB%AC%B8%EC%84%9C"));
  EXPECT_EQ(artifact(curl, "https://ex.com/pdf.md", "https://ex.com/pdf.md", "아주 긴 갈래 이름").get("title"),
            json::Value("문서 · 아주 긴 갈래 이름"));
}

}  // namespace
}  // namespace tavrel::adapters::cards_collect
