#include "adapters/curl_json.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/env_table.hpp"

namespace tavrel::adapters::curl_json {
namespace {

using namespace std::chrono_literals;

TEST(CurlCommand, ArgumentsInOrderWithBodyOnlyWhenGiven) {
  std::vector<std::string> without = {"--silent", "--show-error", "--compressed", "--max-time", "7", "-X", "GET",
                                      "-H", "@/tmp/h.h", "--write-out", "\n%{http_code}", "https://x.test/a?b=c"};
  EXPECT_EQ(command_args("GET", "https://x.test/a?b=c", "/tmp/h.h", 7.9s, false), without);
  auto with = without;
  with[6] = "POST";
  with.push_back("--data-binary");
  with.push_back("@-");
  EXPECT_EQ(command_args("POST", "https://x.test/a?b=c", "/tmp/h.h", 7.9s, true), with);
}

TEST(CurlCommand, MaxTimeIsAtLeastOneWhileTheTimeoutTextKeepsTheGivenSeconds) {
  EXPECT_EQ(command_args("GET", "u", "h", 0s, false)[4], "1");
  EXPECT_EQ(command_args("GET", "u", "h", 0.4s, false)[4], "1");
  EXPECT_EQ(command_args("GET", "u", "h", 30s, false)[4], "30");
  EXPECT_EQ(whole_seconds(0.4s), 0u);
  EXPECT_EQ(whole_seconds(-3s), 0u);
  EXPECT_EQ(timeout_text(whole_seconds(0s)), "0초 안에 답이 오지 않았어요");
}

TEST(CurlOutput, StatusAfterTheLastLineBreakAndTheBodyBeforeIt) {
  struct Case {
    std::string out;
    std::uint16_t status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"{\"a\":1}\n200", 200, "{\"a\":1}"},
      {"line one\n\n404", 404, "line one\n"},  // the body's own final line break stays
      {"\n204", 204, ""},
      {"500", 500, ""},  // no line break: all of it is the status
      {"x\n 201 \r", 201, "x"},
      {"x\n+302", 302, "x"},
      {"x\n65535", 65535, "x"},
  };
  for (const auto& c : cases) {
    auto r = parse_output(c.out, "");
    ASSERT_TRUE(r) << c.out;
    EXPECT_EQ(r->status, c.status) << c.out;
    EXPECT_EQ(r->body, c.body) << c.out;
  }
}

TEST(CurlOutput, WithoutAStatusCurlsOwnMessageIsTheError) {
  auto r = parse_output("\n000", "  curl: (7) Failed to connect to 127.0.0.1 port 1  \n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "curl: (7) Failed to connect to 127.0.0.1 port 1");
  for (std::string out : {"", "\n", "body\n0", "body\n65536", "body\n12a", "body\n-1"}) {
    EXPECT_FALSE(parse_output(out, "")) << out;
  }
  std::string long_err(150, 'e');
  long_err += std::string(100, 'f');
  EXPECT_EQ(parse_output("", long_err).error().text, std::string(150, 'e') + std::string(50, 'f'));
}

TEST(CurlOutput, InvalidUtf8InTheBodyIsReplaced) {
  auto r = parse_output("a\xff" "b\n200", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "a\xef\xbf\xbd" "b");
}

TEST(CurlPath, SettingAsWrittenElseTheSearch) {
  EXPECT_EQ(curl_path(testing::env_table({{"TAVREL_CURL", " /opt/my curl "}})), " /opt/my curl ");
  // An empty setting and the old name both fall back to the search.
  auto fallback = curl_path(testing::env_table({{"TAVREL_CURL", ""}, {"CORVESSA_CURL", "/old/curl"}}));
  EXPECT_NE(fallback, "/old/curl");
  EXPECT_NE(fallback, "");
}

TEST(CurlHeaderFile, OwnerOnlyJoinedLinesAndGoneAfterwards) {
  std::filesystem::path path;
  {
    auto f = HeaderFile::create({"Authorization: Bearer s3cret", "Accept: application/json"});
    ASSERT_TRUE(f) << f.error().text;
    path = f->path();
    EXPECT_EQ(path.parent_path(), std::filesystem::temp_directory_path());
    std::string name = path.filename().string();
    EXPECT_TRUE(name.starts_with("tavrel-curl-") && name.ends_with(".h")) << name;
    EXPECT_EQ(name.size(), std::string("tavrel-curl-").size() + 36 + 2);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "Authorization: Bearer s3cret\nAccept: application/json");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(CurlHeaderFile, FolderThatCannotHoldItGivesTheSystemText) {
  auto f = HeaderFile::create({"A: b"}, std::filesystem::path("/nonexistent-folder-for-test"));
  ASSERT_FALSE(f);
  EXPECT_FALSE(f.error().text.empty());
}

}  // namespace
}  // namespace tavrel::adapters::curl_json
