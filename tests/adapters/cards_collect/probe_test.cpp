#include "adapters/cards_collect/probe.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/io_context.hpp>

#include "support/async/runtime.hpp"
#include "support/run_coro.hpp"

namespace tavrel::adapters::cards_collect {
namespace {

using testing::run_coro;

std::string page(std::string_view type, std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) + "\r\n\r\n" + std::string(body);
}

TEST(LinkProbe, TitleOfCurlOutput) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {"plain", page("text/html", "<TITLE lang=ko>보고서</TITLE>"), "보고서"},
      {"charset parameter", page("text/html; charset=utf-8", "<title>a</title>"), "a"},
      {"upper-case type is not html", page("text/HTML", "<title>a</title>"), std::nullopt},
      {"not html", page("application/json", "<title>a</title>"), std::nullopt},
      {"no headers", "<title>a</title>", std::nullopt},
      {"lines and a reference", page("text/html", "<title>\n  R&amp;D\n  계획 </title>"), "R&D 계획"},
      {"blank title", page("text/html", "<title>  \n </title>"), std::nullopt},
      {"cut to 80", page("text/html", "<title>" + std::string(100, 'x') + "</title>"), std::string(80, 'x')},
      {"after a redirect",
       "HTTP/1.1 301\r\nContent-Type: text/html\r\n\r\nHTTP/1.1 200\r\nContent-Type: text/plain\r\n\r\n<title>a</title>",
       std::nullopt},
      {"beyond the first 64 Ki characters",
       page("text/html", std::string(65'530, ' ') + "<title>late</title>"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(title_of_output(c.output), c.title) << c.name;
}

TEST(LinkProbe, DecodeEntities) {
  const std::pair<const char*, const char*> cases[] = {
      {"&lt;a&gt; &amp; &quot;b&quot; &apos;c&apos;", "<a> & \"b\" 'c'"},
      {"&nbsp;&middot;", "\u00A0\u00B7"},
      {"&#xAC00;&#44032;", "가가"},
      {"&#X41; &AMP; &copy;", "&#X41; &AMP; &copy;"},
      {"&#4294967296; &#xD800; &#x110000;", "&#4294967296; &#xD800; &#x110000;"},
      {"& amp; &;", "& amp; &;"},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(decode_entities(in), want) << in;
}

TEST(LinkProbe, LabelNearLink) {
  const std::string url = "https://ex.com/a.pdf";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> label;
  };
  const Case cases[] = {
      {"first line", url + "\n다음", std::nullopt},
      {"short phrase above", "앞 문단\n**최종 보고서**:\n   받기: " + url, "최종 보고서"},
      {"sentence ending in 다", "보고서를 올렸습니다\n" + url, std::nullopt},
      {"ending in a full stop", "Report is here.\n" + url, std::nullopt},
      {"line above has a link", "see http://other\n" + url, std::nullopt},
      {"too short", "-\n" + url, std::nullopt},
      {"too long", std::string(41, 'a') + "\n" + url, std::nullopt},
      {"not in the text", "라벨\nhttps://else", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(label_near_link(c.text, url), c.label) << c.name;
}

TEST(LinkProbe, KindWordsAndPercentDecoding) {
  EXPECT_EQ(file_kind_word("hwpx"), "한글");
  EXPECT_EQ(file_kind_word("jpeg"), "이미지");
  EXPECT_EQ(file_kind_word("xls"), std::nullopt);
  EXPECT_EQ(file_kind_word("PDF"), std::nullopt);
  EXPECT_EQ(percent_decode("a%20b%EA%B0%80"), "a b가");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("%zz%41+"), "%zzA+");
  EXPECT_EQ(percent_decode("%FF"), "\uFFFD");
}

TEST(LinkProbe, FetchesEachLinkOncePerRun) {
  int runs = 0;
  std::vector<std::string> seen;
  Tools tools;
  tools.run = [&](async::Command cmd, async::RunOptions) -> boost::asio::awaitable<Result<async::Output>> {
    ++runs;
    seen = cmd.args;
    EXPECT_EQ(cmd.program, "curl");
    if (cmd.args.back() == "https://down") co_return fail(Error::upstream("no curl"));
    async::Output out;
    out.out = page("text/html", "<title>제목</title>");
    co_return out;
  };
  TitleCache cache;
  EXPECT_EQ(run_coro(fetch_title(cache, tools, "https://a")), "제목");
  EXPECT_EQ(run_coro(fetch_title(cache, tools, "https://a")), "제목");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(seen, title_fetch_args("https://a"));
  EXPECT_EQ(seen, (std::vector<std::string>{"--silent", "--location", "--max-redirs", "5", "--max-time", "3", "-A",
                                            "tavrel-cards", "--include", "--range", "0-65535", "https://a"}));
  EXPECT_EQ(run_coro(fetch_title(cache, tools, "https://down")), std::nullopt);
  EXPECT_EQ(run_coro(fetch_title(cache, tools, "https://down")), std::nullopt);
  EXPECT_EQ(runs, 2);
}

// A server that ignores the byte range and streams a page for 3 s: the page fetch keeps at most what it reads and
// stops curl there, long before curl's own time limit.
TEST(LinkProbe, AServerThatStreamsWithoutEndIsCutOffAtWhatTheProbeReads) {
  boost::asio::io_context io;
  auto server = async::Child::start(io.get_executor(), async::Command{std::string(TAVREL_TEST_FAKES) + "/title_pages", {}, {}, {}},
                                    async::ChildOptions{.stdin_pipe = false});
  ASSERT_TRUE(server) << server.error().text;
  auto port = async::block_on(io, server->read_line());
  ASSERT_TRUE(port && *port);
  const std::string url = "http://127.0.0.1:" + **port + "/endless";

  // The real curl, with what each run kept recorded.
  std::vector<std::size_t> kept;
  Tools tools;
  tools.run = [&kept](async::Command cmd, async::RunOptions options) -> boost::asio::awaitable<Result<async::Output>> {
    auto out = co_await async::run(std::move(cmd), std::move(options));
    if (out) kept.push_back(out->out.size());
    co_return out;
  };
  TitleCache cache;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_coro(fetch_title(cache, tools, url)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500)) << "curl ran to its time limit";
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_LE(kept[0], kTitleFetchBytes);
  EXPECT_LT(kept[0], std::size_t{1} << 20);
  EXPECT_GE(kept[0], std::size_t{65'536});  // the head it needs was read
}

}  // namespace
}  // namespace tavrel::adapters::cards_collect
