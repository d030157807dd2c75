#include "adapters/programs/curl_json.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/async/process/process.hpp"
#include "support/async/runtime.hpp"
#include "support/core/json/json.hpp"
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

// ---- requests through the real curl against a local server ----

namespace tavrel::adapters::curl_json {
namespace {

namespace asio = boost::asio;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class CurlRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    async::Command cmd{"python3", {std::string(TAVREL_TEST_FAKES) + "/json_server.py"}, {}, {}};
    auto child = async::Child::start(io_.get_executor(), cmd);
    ASSERT_TRUE(child) << child.error().text;
    server_.emplace(std::move(*child));
    auto line = async::block_on(io_, server_->read_line());
    ASSERT_TRUE(line && *line) << "the test server printed no port";
    base_ = "http://127.0.0.1:" + **line;
    tmp_ = std::filesystem::temp_directory_path() / ("curl-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(tmp_);
    tmpdir_.emplace("TMPDIR", tmp_.string());
  }
  void TearDown() override {
    tmpdir_.reset();
    if (server_) server_->kill();
    server_.reset();
    std::filesystem::remove_all(tmp_);
  }
  Result<Answer> call(std::string method, std::string path, std::vector<std::string> headers = {},
                      std::optional<std::string> body = std::nullopt,
                      std::chrono::duration<double> timeout = std::chrono::seconds(10),
                      std::chrono::milliseconds grace = kGrace) {
    return async::block_on(io_, request(std::move(method), base_ + path, std::move(headers), std::move(body),
                                        timeout, grace));
  }
  // Header files left behind in the temporary folder of this test.
  std::size_t leftovers() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp_)) n += e.path().filename().string().starts_with("tavrel-curl-");
    return n;
  }

  asio::io_context io_;
  std::optional<async::Child> server_;
  std::string base_;
  std::filesystem::path tmp_;
  std::optional<ScopedEnv> tmpdir_;
};

TEST_F(CurlRequest, AnErrorStatusIsAResultAndTheBodyKeepsItsLineBreak) {
  auto r = call("GET", "/status/404");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "{\"status\": 404}\n");
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(CurlRequest, HeadersAndBodyReachTheServer) {
  auto r = call("POST", "/echo", {"Authorization: Bearer s3cret", "X-Test: 한 줄"}, std::string("{\"a\":[1,2]}"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  auto doc = json::parse(r->body);
  ASSERT_TRUE(doc) << r->body;
  EXPECT_EQ(doc->get("method"), json::Value("POST"));
  EXPECT_EQ(doc->get("headers").get("authorization"), json::Value("Bearer s3cret"));
  EXPECT_EQ(doc->get("body"), json::Value("{\"a\":[1,2]}"));
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(CurlRequest, WithoutABodyNothingIsSent) {
  auto r = call("PUT", "/echo");
  ASSERT_TRUE(r) << r.error().text;
  auto doc = json::parse(r->body);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->get("method"), json::Value("PUT"));
  EXPECT_EQ(doc->get("body"), json::Value(""));
}

TEST_F(CurlRequest, TimeLimitPassedGivesTheKoreanTextAndRemovesTheHeaderFile) {
  auto r = call("GET", "/slow", {"Authorization: Bearer s3cret"}, std::nullopt, std::chrono::seconds(0),
                std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::timeout);
  EXPECT_EQ(r.error().text, "0초 안에 답이 오지 않았어요");
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(CurlRequest, ConnectionRefusedGivesCurlsMessage) {
  base_ = "http://127.0.0.1:1";
  auto r = call("GET", "/x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("curl: (7)"), std::string::npos) << r.error().text;
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(CurlRequest, MissingProgramGivesTheSystemText) {
  ScopedEnv curl("TAVREL_CURL", "/nonexistent/curl-for-test");
  auto r = call("GET", "/status/200");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().text.empty());
  EXPECT_EQ(leftovers(), 0u);
}

}  // namespace
}  // namespace tavrel::adapters::curl_json
