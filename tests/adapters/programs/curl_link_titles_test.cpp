#include "adapters/programs/curl_link_titles.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>

#include <boost/asio/io_context.hpp>

#include "adapters/claude/engine/stream_player.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/async/process/process.hpp"
#include "support/async/runtime.hpp"
#include "support/core/json/json.hpp"

namespace tavrel::adapters {
namespace {

namespace asio = boost::asio;
using Titles = std::map<std::string, std::string>;
using testing::TempDir;
using testing::write_file;

const std::string fakes = TAVREL_TEST_FAKES;

TEST(LinkTitleFetch, CurlArguments) {
  EXPECT_EQ(curl_link_titles::curl_args(6, "-K/etc/passwd"),
            (std::vector<std::string>{"--silent", "--location", "--max-redirs", "5", "--max-time", "6",
                                      "--max-filesize", "98304", "--user-agent",
                                      "Mozilla/5.0 (compatible; tavrel/0.1; +link-title)", "--header",
                                      "Accept: text/html,application/json,*/*;q=0.5", "--", "-K/etc/passwd"}));
}

// ---- real curl against a local web server ----

class LinkTitlesWeb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto child = async::Child::start(io_.get_executor(), async::Command{fakes + "/title_pages", {}, {}, {}},
                                     async::ChildOptions{.stdin_pipe = false});
    ASSERT_TRUE(child) << child.error().text;
    server_ = std::make_unique<async::Child>(std::move(*child));
    auto port = async::block_on(io_, server_->read_line());
    ASSERT_TRUE(port && *port) << "the page server gave no port";
    base_ = "http://127.0.0.1:" + **port;
  }

  Titles titles(CurlLinkTitles& links, std::vector<std::string> urls) {
    return async::block_on(io_, links.titles(std::move(urls)));
  }

  asio::io_context io_;
  std::unique_ptr<async::Child> server_;
  std::string base_;
};

TEST_F(LinkTitlesWeb, PageTitlesThroughCurl) {
  CurlLinkTitles links(5);
  const std::string og = base_ + "/og", plain = base_ + "/plain", moved = base_ + "/redirect";
  EXPECT_EQ(titles(links, {og, plain, moved}),
            (Titles{{og, "Open Graph & Co"}, {plain, "Tom & Jerry"}, {moved, "Tom & Jerry"}}));
  EXPECT_EQ(links.cached(), 3u);
}

TEST_F(LinkTitlesWeb, FailuresGiveNoTitle) {
  testing::LogCapture logs;
  CurlLinkTitles links(5);
  const std::vector<std::string> bad = {
      base_ + "/loop",        // more than five redirects
      base_ + "/big",         // announced larger than 96 KiB
      base_ + "/late-title",  // the title lies past the first 96 KiB
  };
  EXPECT_EQ(titles(links, bad), Titles{});
  EXPECT_EQ(titles(links, {"http://127.0.0.1:1/closed"}), Titles{});  // nothing listens there
  EXPECT_EQ(links.cached(), 0u);
  EXPECT_EQ(logs.count("링크 제목을 못 얻었다"), 4u);
}

// ---- the fake curl: video links, exit codes, the cache ----

class LinkTitlesFake : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = ::getenv("PATH");
    setenv("PATH", (fakes + ":" + old_path_).c_str(), 1);
    setenv("FAKE_CURL_LOG", (dir_ / "curl.jsonl").c_str(), 1);
    setenv("FAKE_CURL_PAGES", (dir_ / "pages.json").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("FAKE_CURL_LOG");
    unsetenv("FAKE_CURL_PAGES");
  }

  // URL -> (body, exit code)
  void pages(const std::map<std::string, std::pair<std::string, int>>& table) {
    json::Value doc = json::Value::object();
    for (const auto& [url, page] : table) {
      doc[url]["body"] = page.first;
      doc[url]["exit"] = static_cast<std::int64_t>(page.second);
    }
    write_file(dir_ / "pages.json", json::write(doc));
  }

  // The URL of every curl run so far, in order of the log.
  std::vector<std::string> fetched() const {
    std::vector<std::string> out;
    for (const auto& line : testing::read_lines((dir_ / "curl.jsonl").string())) {
      auto v = json::parse(line);
      const auto& argv = v->find("argv")->as_array();
      EXPECT_EQ(argv.at(argv.size() - 2).as_string(), "--");
      out.push_back(argv.back().as_string());
    }
    return out;
  }

  Titles titles(CurlLinkTitles& links, std::vector<std::string> urls) {
    return async::block_on(io_, links.titles(std::move(urls)));
  }

  TempDir dir_;
  std::string old_path_;
  asio::io_context io_;
};

const std::string video = "https://www.youtube.com/watch?v=abc";
const std::string video_oembed = "https://www.youtube.com/oembed?format=json&url=https%3A%2F%2Fwww.youtube.com%2Fwatch%3Fv%3Dabc";

TEST_F(LinkTitlesFake, AVideoLinkTakesItsOembedTitle) {
  pages({{video_oembed, {R"({"title":"Lecture &amp; notes - YouTube","author_name":"x"})", 0}},
         {video, {"<title>Page title</title>", 0}}});
  CurlLinkTitles links(6);
  EXPECT_EQ(titles(links, {video}), (Titles{{video, "Lecture & notes"}}));
  EXPECT_EQ(fetched(), (std::vector<std::string>{video_oembed}));
}

TEST_F(LinkTitlesFake, AVideoLinkWithoutAnOembedTitleFallsBackToThePage) {
  const std::pair<std::string, int> oembed_answers[] = {
      {R"({"title":5})", 0}, {R"(["title"])", 0}, {"not json", 0}, {R"({"title":"YouTube"})", 0},
      {R"({"title":"Good"})", 22},
  };
  for (const auto& answer : oembed_answers) {
    std::filesystem::remove(dir_ / "curl.jsonl");
    pages({{video_oembed, answer}, {video, {"<title>Page title</title>", 0}}});
    CurlLinkTitles links(6);
    EXPECT_EQ(titles(links, {video}), (Titles{{video, "Page title"}})) << answer.first;
    EXPECT_EQ(fetched(), (std::vector<std::string>{video_oembed, video})) << answer.first;
  }
}

TEST_F(LinkTitlesFake, ANonZeroExitGivesNoTitle) {
  const std::string big = "https://example.com/big";
  pages({{big, {"<title>Partial</title>", 63}}});
  CurlLinkTitles links(6);
  EXPECT_EQ(titles(links, {big}), Titles{});
}

TEST_F(LinkTitlesFake, ALinkThatLooksLikeAnOptionStaysAUrl) {
  pages({{"-o/tmp/x", {"<title>Dash</title>", 0}}});
  CurlLinkTitles links(6);
  EXPECT_EQ(titles(links, {"-o/tmp/x"}), (Titles{{"-o/tmp/x", "Dash"}}));
  EXPECT_EQ(fetched(), (std::vector<std::string>{"-o/tmp/x"}));
}

TEST_F(LinkTitlesFake, OnlyTheFirstThreeLinksAndTheCache) {
  std::map<std::string, std::pair<std::string, int>> table;
  std::vector<std::string> five;
  for (int i = 1; i <= 5; ++i) {
    five.push_back("https://example.com/" + std::to_string(i));
    table[five.back()] = {"<title>Page " + std::to_string(i) + "</title>", 0};
  }
  table.erase(five[2]);  // the third one fails
  pages(table);
  CurlLinkTitles links(6);
  EXPECT_EQ(titles(links, five), (Titles{{five[0], "Page 1"}, {five[1], "Page 2"}}));
  auto first = fetched();  // fetched side by side, so in any order
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{five[0], five[1], five[2]}));

  // Cached titles start no curl; the failed link is fetched again.
  EXPECT_EQ(titles(links, {five[0], five[2]}), (Titles{{five[0], "Page 1"}}));
  ASSERT_EQ(fetched().size(), 4u);
  EXPECT_EQ(fetched().back(), five[2]);
  EXPECT_EQ(titles(links, {five[1], five[0]}), (Titles{{five[0], "Page 1"}, {five[1], "Page 2"}}));
  EXPECT_EQ(fetched().size(), 4u);
}

TEST(LinkTitleCache, EmptiedWhenFullBeforeNewTitlesGoIn) {
  asio::io_context io;
  std::atomic<int> fetches{0};
  CurlLinkTitles links(6, [&fetches](std::string url) -> asio::awaitable<std::optional<std::string>> {
    ++fetches;
    co_return "<title>T " + url + "</title>";
  });
  auto call = [&](std::vector<std::string> urls) { return async::block_on(io, links.titles(std::move(urls))); };
  int n = 0;
  auto next = [&n] { return "https://example.com/" + std::to_string(n++); };
  while (links.cached() < 510) call({next(), next(), next()});
  call({next(), next()});
  ASSERT_EQ(links.cached(), 512u);

  // Served entirely from the cache: nothing changes.
  const int before = fetches;
  EXPECT_EQ(call({"https://example.com/0"}).size(), 1u);
  EXPECT_EQ(fetches, before);
  EXPECT_EQ(links.cached(), 512u);

  // One link fetched: the cache is emptied, then gets the new titles.
  auto got = call({"https://example.com/1", next()});
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(links.cached(), 1u);
}

}  // namespace
}  // namespace tavrel::adapters
