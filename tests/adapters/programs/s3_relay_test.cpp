#include "adapters/programs/s3_relay.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/async/process/process.hpp"
#include "support/async/runtime.hpp"
#include "support/async/spawned.hpp"
#include "support/env_table.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::adapters::s3_relay {
namespace {

namespace asio = boost::asio;

// The presigned-URL example of the signing documentation.
const Credentials kExampleCreds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", std::nullopt};
constexpr std::int64_t kExampleTime = 1369353600;  // 2013-05-24T00:00:00Z

class FixedClock : public Clock {
 public:
  explicit FixedClock(std::int64_t ms) : ms_(ms) {}
  std::int64_t now_ms() const override { return ms_; }

 private:
  std::int64_t ms_;
};

std::size_t amz_params(const std::string& url) {
  std::size_t n = 0;
  for (std::size_t at = url.find("X-Amz-"); at != std::string::npos; at = url.find("X-Amz-", at + 1)) ++n;
  return n;
}

TEST(S3Presign, MatchesTheSigningDocumentationExample) {
  auto url = presign_at(kExampleCreds, Endpoint{"https", "examplebucket.s3.amazonaws.com"}, "us-east-1", "GET",
                        "test.txt", 86400, kExampleTime);
  EXPECT_EQ(url,
            "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(S3Presign, SessionTokenAddsASixthParameterInNameOrder) {
  auto creds = kExampleCreds;
  auto without = presign_at(creds, Endpoint{"https", "h"}, "us-east-1", "PUT", "k", 900, kExampleTime);
  EXPECT_EQ(amz_params(without), 6u);  // five and the signature
  creds.session_token = "tok/en+=";
  auto with = presign_at(creds, Endpoint{"https", "h"}, "us-east-1", "PUT", "k", 900, kExampleTime);
  EXPECT_EQ(amz_params(with), 7u);
  auto token = with.find("X-Amz-Security-Token=tok%2Fen%2B%3D");
  ASSERT_NE(token, std::string::npos) << with;
  EXPECT_LT(token, with.find("X-Amz-SignedHeaders"));
  EXPECT_NE(with.find("X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F"), std::string::npos);
  EXPECT_NE(with.substr(with.find("X-Amz-Signature=")), without.substr(without.find("X-Amz-Signature=")));
}

TEST(S3Presign, KeySegmentsAreEncodedAndTheirSlashesKept) {
  auto url = presign_at(kExampleCreds, Endpoint{"http", "127.0.0.1:9000"}, "r", "GET", "a b/한/c~d", 60, kExampleTime);
  EXPECT_EQ(url.substr(0, url.find('?')), "http://127.0.0.1:9000/a%20b/%ED%95%9C/c~d");
}

TEST(S3UriEncode, OnlyUnreservedBytesStay) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AZaz09-._~", "AZaz09-._~"}, {"/", "%2F"},   {" ", "%20"}, {"+=&?", "%2B%3D%26%3F"},
      {"é", "%C3%A9"},                {"\x7f", "%7F"}, {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(uri_encode(in), out) << in;
}

TEST(S3UploadKey, OnlyTheExactPrefixAndALowerCaseUuid) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_TRUE(upload_key_ok("tavrel-inbox/" + uuid));
  const std::vector<std::string> refused = {
      "tavrel-inbox/0F8FAD5B-D9CB-469F-A165-70867728950E",  // upper case
      "other-inbox/" + uuid,
      "tavrel-inbox/",
      "tavrel-inbox/" + uuid + "x",
      "tavrel-inbox/" + uuid + "/x",
      "tavrel-inbox/{" + uuid + "}",
      "tavrel-inbox/0f8fad5bd9cb469fa16570867728950e",  // no hyphens
      "/tavrel-inbox/" + uuid,
      "tavrel-inbox/0f8fad5b-d9cb-469f-a165-70867728950g",
  };
  for (const auto& key : refused) EXPECT_FALSE(upload_key_ok(key)) << key;
  for (int i = 0; i < 20; ++i) {
    auto key = new_upload_key();
    EXPECT_EQ(key.size(), 49u);
    EXPECT_TRUE(upload_key_ok(key)) << key;
  }
}

TEST(S3Credentials, ProfileSectionsAndLaterValuesWin) {
  const std::string text =
      "aws_access_key_id = before-any-section\n"
      "[default]\naws_access_key_id=other\naws_secret_access_key=other\n"
      "[ personal ]\n  aws_access_key_id =  AKID1  \nnot a key line\n"
      "[default]\naws_session_token = other\n"
      "[personal]\naws_secret_access_key=SECRET\naws_access_key_id=AKID2\n";
  auto c = parse_credentials(text, "personal");
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->access_key_id, "AKID2");
  EXPECT_EQ(c->secret_access_key, "SECRET");
  EXPECT_FALSE(c->session_token);
}

TEST(S3Credentials, MissingKeysNameTheProfile) {
  auto no_id = parse_credentials("[personal]\naws_secret_access_key=s\n", "personal");
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().text, "프로필 personal 에 aws_access_key_id 가 없습니다");
  auto no_secret = parse_credentials("[Personal]\naws_secret_access_key=s\n[personal]\naws_access_key_id=i", "personal");
  ASSERT_FALSE(no_secret);
  EXPECT_EQ(no_secret.error().text, "프로필 personal 에 aws_secret_access_key 가 없습니다");
}

TEST(S3Settings, RelayOnlyWithABucketAndAReadableEndpoint) {
  auto clock = std::make_shared<FixedClock>(0);
  asio::io_context io;
  auto none = from_settings(std::nullopt, "r", "p", clock, io.get_executor(), testing::env_table({}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto plain = from_settings("b", "eu-west-1", "p", clock, io.get_executor(), testing::env_table({{"HOME", "/h"}}));
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ((*plain)->credentials_file, "/h/.aws/credentials");
  EXPECT_EQ((*plain)->target().host, "b.s3.eu-west-1.amazonaws.com");
  EXPECT_EQ((*plain)->target().scheme, "https");

  auto test = from_settings("b", "r", "p", clock, io.get_executor(),
                            testing::env_table({{"TAVREL_S3_ENDPOINT", "http://127.0.0.1:9/"},
                                                {"AWS_SHARED_CREDENTIALS_FILE", " /c/creds "}}));
  ASSERT_TRUE(test && *test);
  EXPECT_EQ((*test)->target().host, "127.0.0.1:9");
  EXPECT_EQ((*test)->credentials_file, "/c/creds");

  for (const char* bad : {"127.0.0.1:9", "ftp://h", "http://", "http://h/path"}) {
    auto r = from_settings("b", "r", "p", clock, io.get_executor(), testing::env_table({{"TAVREL_S3_ENDPOINT", bad}}));
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().text.find("TAVREL_S3_ENDPOINT"), std::string::npos);
  }
}

TEST(S3Settings, AnUnreadableCredentialsFileNamesItsPathAndAFixedFileWorksAtOnce) {
  testing::TempDir dir;
  asio::io_context io;
  Relay relay;
  relay.bucket = "b";
  relay.credentials_file = dir.path() / "credentials";
  relay.clock = std::make_shared<FixedClock>(kExampleTime * 1000);
  relay.executor = io.get_executor();
  auto missing = presign(relay, "PUT", "k", 900);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, relay.credentials_file.string() + " 을 읽지 못했습니다");
  std::ofstream(relay.credentials_file) << "[personal]\naws_access_key_id=i\naws_secret_access_key=s\n";
  EXPECT_TRUE(presign(relay, "PUT", "k", 900));
}

TEST(S3Claims, OneClaimOfAKeyAtATimeAndAStoredAnswerUntilTheRemovalEnds) {
  asio::io_context io;
  auto claims = std::make_shared<Claims>();
  std::vector<std::string> seen;
  auto pass = []() -> asio::awaitable<void> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  };
  auto claim = [&](std::string key, std::string name, std::optional<std::string> stores) -> asio::awaitable<void> {
    auto turn = co_await claims->take(key);
    seen.push_back(name + " " + claims->answered(key).value_or("-"));
    for (int i = 0; i < 3; ++i) co_await pass();
    if (stores) claims->remember(key, *stores);
    seen.push_back(name + " done");
  };
  auto all = [&]() -> asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (async::whole_body(claim("k", "first", "A")) && async::whole_body(claim("k", "second", std::nullopt)) &&
              async::whole_body(claim("j", "other", std::nullopt)));
  };
  async::block_on(io, all());
  const auto at = [&](const std::string& line) { return std::ranges::find(seen, line) - seen.begin(); };
  ASSERT_EQ(seen.size(), 6u);
  // The second claim of "k" waited for the first and saw its answer; the claim of another key did not wait.
  EXPECT_LT(at("first done"), at("second A"));
  EXPECT_LT(at("other -"), at("first done"));
  EXPECT_EQ(claims->keys(), 1u);  // the stored answer waits for the removal
  ASSERT_TRUE(claims->start_removal("k"));
  claims->removal_ended("k", true);
  EXPECT_EQ(claims->keys(), 0u);
  EXPECT_EQ(claims->answered("k"), std::nullopt);
}

// The answer stays while the object may still be in the bucket: through a removal that failed, until one removes it;
// one removal at a time; the answers kept past failed removals are bounded, the oldest going first.
TEST(S3Claims, AnAnswerStaysUntilARemovalRemovesTheObject) {
  auto claims = std::make_shared<Claims>();
  EXPECT_FALSE(claims->start_removal("k"));  // nothing stored: nothing to remove
  claims->remember("k", "A");
  ASSERT_TRUE(claims->start_removal("k"));
  EXPECT_FALSE(claims->start_removal("k"));  // one runs
  claims->removal_ended("k", false);
  EXPECT_EQ(claims->answered("k"), "A");
  EXPECT_EQ(claims->keys(), 1u);
  ASSERT_TRUE(claims->start_removal("k"));  // the next claim removes again
  claims->removal_ended("k", false);
  EXPECT_EQ(claims->answered("k"), "A");
  ASSERT_TRUE(claims->start_removal("k"));
  claims->removal_ended("k", true);
  EXPECT_EQ(claims->answered("k"), std::nullopt);
  EXPECT_EQ(claims->keys(), 0u);

  for (std::size_t i = 0; i <= Claims::kKeptAnswers; ++i) {
    const std::string key = "k" + std::to_string(i);
    claims->remember(key, "answer " + key);
    ASSERT_TRUE(claims->start_removal(key));
    claims->removal_ended(key, false);
  }
  EXPECT_EQ(claims->keys(), Claims::kKeptAnswers);
  EXPECT_EQ(claims->answered("k0"), std::nullopt);
  EXPECT_EQ(claims->answered("k1"), "answer k1");
  EXPECT_EQ(claims->answered("k" + std::to_string(Claims::kKeptAnswers)), "answer k" + std::to_string(Claims::kKeptAnswers));
  // A kept answer whose object is removed at last leaves room.
  ASSERT_TRUE(claims->start_removal("k1"));
  claims->removal_ended("k1", true);
  EXPECT_EQ(claims->keys(), Claims::kKeptAnswers - 1);
}

// What a key's object became outlives its answer and its entry; the most recent kTakenKeys keys are remembered.
TEST(S3Claims, TheAttachmentATakenKeyBecameIsRememberedWithinTheBound) {
  auto claims = std::make_shared<Claims>();
  EXPECT_EQ(claims->taken("k"), std::nullopt);
  claims->remember("k", "A");
  claims->record_taken("k", "att-k");
  ASSERT_TRUE(claims->start_removal("k"));
  claims->removal_ended("k", true);
  EXPECT_EQ(claims->keys(), 0u);
  EXPECT_EQ(claims->taken("k"), "att-k");

  for (std::size_t i = 1; i < Claims::kTakenKeys; ++i) claims->record_taken("k" + std::to_string(i), "att");
  claims->record_taken("k", "att-k");  // remembered again: keeps its place
  EXPECT_EQ(claims->taken("k"), "att-k");
  claims->record_taken("newest", "att-new");
  EXPECT_EQ(claims->taken("k"), std::nullopt);  // the oldest goes first
  EXPECT_EQ(claims->taken("k1"), "att");
  EXPECT_EQ(claims->taken("newest"), "att-new");
}

// A real curl against the fake bucket, which checks every signature.
class S3Fetch : public ::testing::Test {
 protected:
  void SetUp() override {
    async::Command cmd{"python3",
                       {std::string(TAVREL_TEST_FAKES) + "/s3_server.py", objects_.path().string(), "AKID", "SECRET",
                        "ap-northeast-2"},
                       {},
                       {}};
    auto child = async::Child::start(io_.get_executor(), cmd);
    ASSERT_TRUE(child) << child.error().text;
    server_.emplace(std::move(*child));
    auto line = async::block_on(io_, server_->read_line());
    ASSERT_TRUE(line && *line) << "the fake bucket printed no port";
    port_ = **line;
    std::ofstream(home_.path() / "credentials") << "[personal]\naws_access_key_id=AKID\naws_secret_access_key=SECRET\n";
    relay_.bucket = "bucket";
    relay_.credentials_file = home_.path() / "credentials";
    relay_.endpoint = Endpoint{"http", "127.0.0.1:" + port_};
    relay_.clock = std::make_shared<SystemClockForTest>();
    relay_.executor = io_.get_executor();
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    if (server_) server_->kill();
  }

  struct SystemClockForTest : Clock {
    std::int64_t now_ms() const override {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    }
  };

  // The fake bucket keeps each bucket's objects in a folder of its name.
  std::filesystem::path object_file(const std::string& key) const { return objects_.path() / "bucket" / key; }
  void put_object(const std::string& key, std::size_t size) {
    auto path = object_file(key);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << std::string(size, 'x');
  }
  void mode(const std::string& which) {
    async::Command cmd{"curl", {"-s", "-X", "POST", "http://127.0.0.1:" + port_ + "/__mode/" + which}, {}, {}};
    auto r = async::block_on(io_, async::run(cmd));
    ASSERT_TRUE(r && r->status.success());
  }
  // The bytes curl wrote, read back from the file it was given.
  Result<std::string> fetch(const std::string& key, std::uint64_t limit) {
    const auto into = tmp_.path() / "download";
    std::ofstream(into).flush();
    auto size = async::block_on(io_, fetch_object(relay_, key, limit, into));
    if (!size) return fail(size.error());
    std::ifstream in(into, std::ios::binary);
    std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(body.size(), *size) << key;
    return body;
  }
  void run_removals() {
    async::block_on(io_, relay_.removals->settle());
  }
  bool leftover_configs() const {
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
      if (e.path().filename().string().starts_with("tavrel-curl-")) return true;
    }
    return false;
  }

  asio::io_context io_;
  testing::TempDir objects_, home_, tmp_;
  std::optional<async::Child> server_;
  std::string port_;
  Relay relay_;
};

TEST_F(S3Fetch, DownloadsKeepsTheObjectAndRemovesItOnlyWhenAsked) {
  const std::string key = "tavrel-inbox/0f8fad5b-d9cb-469f-a165-70867728950e";
  put_object(key, 1234);
  auto body = fetch(key, 209'715'200);
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_EQ(*body, std::string(1234, 'x'));
  EXPECT_TRUE(std::filesystem::exists(object_file(key)));
  delete_object(relay_, key);
  run_removals();
  EXPECT_FALSE(std::filesystem::exists(object_file(key)));
  auto again = fetch(key, 209'715'200);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text.rfind("S3 에서 받지 못했습니다: ", 0), 0u) << again.error().text;
  EXPECT_NE(again.error().text.find("404"), std::string::npos) << again.error().text;
  EXPECT_FALSE(leftover_configs());
}

TEST_F(S3Fetch, AtMostOneBytePastTheLimitWithOrWithoutAnAnnouncedLength) {
  // The caller refuses anything longer than its limit. curl refuses an announced larger object before its first
  // byte, and the size given is the announced one; without an announced length the writes stop one byte past.
  struct Case {
    const char* mode;
    std::size_t size;
    std::uint64_t given;
    std::size_t written;
  };
  const Case cases[] = {
      {"length", 4096, 4096, 4096},
      {"length", 4097, 4097, 0},
      {"length", 3 * 4096, 3 * 4096, 0},
      {"chunked", 4096, 4096, 4096},
      {"chunked", 3 * 4096, 4097, 4097},
  };
  for (const auto& c : cases) {
    mode(c.mode);
    const std::string key = "obj-" + std::string(c.mode) + std::to_string(c.size);
    put_object(key, c.size);
    const auto into = tmp_.path() / "download";
    std::ofstream(into).flush();
    auto size = async::block_on(io_, fetch_object(relay_, key, 4096, into));
    ASSERT_TRUE(size) << c.mode << " " << c.size << " " << size.error().text;
    EXPECT_EQ(*size, c.given) << c.mode << " " << c.size;
    EXPECT_EQ(std::filesystem::file_size(into), c.written) << c.mode << " " << c.size;
  }
  EXPECT_FALSE(leftover_configs());
}

TEST_F(S3Fetch, EveryUrlNamesTheBucketInItsPathOnAConfiguredEndpoint) {
  auto url = presign(relay_, "GET", "tavrel-inbox/k", 60);
  ASSERT_TRUE(url) << url.error().text;
  EXPECT_EQ(url->rfind("http://127.0.0.1:" + port_ + "/bucket/tavrel-inbox/k?X-Amz-", 0), 0u) << *url;
  // Another bucket's folder is not this one's: the bucket answers for its own name only.
  relay_.bucket = "elsewhere";
  put_object("k", 10);
  auto body = fetch("k", 100);
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().text.find("404"), std::string::npos) << body.error().text;
  relay_.bucket = "bucket";
  EXPECT_TRUE(fetch("k", 100));
  // Without an endpoint the bucket is the host's first label and the key the whole path.
  relay_.endpoint.reset();
  relay_.region = "eu-west-1";
  auto aws = presign(relay_, "GET", "tavrel-inbox/k", 60);
  ASSERT_TRUE(aws);
  EXPECT_EQ(aws->rfind("https://bucket.s3.eu-west-1.amazonaws.com/tavrel-inbox/k?X-Amz-", 0), 0u) << *aws;
}

TEST_F(S3Fetch, TheRemovalSaysWhenItEndedAndWhetherItRemovedTheObject) {
  put_object("k", 10);
  std::vector<bool> ended;
  const auto remove = [&] { delete_object(relay_, "k", [&](bool removed) { ended.push_back(removed); }); };
  mode("delete-fails");
  remove();
  run_removals();
  EXPECT_EQ(ended, std::vector<bool>{false});
  EXPECT_TRUE(std::filesystem::exists(object_file("k")));
  mode("delete-works");
  remove();
  run_removals();
  EXPECT_EQ(ended, (std::vector<bool>{false, true}));
  EXPECT_FALSE(std::filesystem::exists(object_file("k")));
  // An object already gone counts as removed.
  remove();
  run_removals();
  EXPECT_EQ(ended, (std::vector<bool>{false, true, true}));
  // No removal can start without credentials: it has ended at once, removing nothing.
  std::filesystem::remove(home_.path() / "credentials");
  remove();
  EXPECT_EQ(ended, (std::vector<bool>{false, true, true, false}));
}

TEST_F(S3Fetch, WrongCredentialsAreRefusedByTheBucket) {
  std::ofstream(home_.path() / "credentials") << "[personal]\naws_access_key_id=AKID\naws_secret_access_key=WRONG\n";
  put_object("k", 10);
  auto body = fetch("k", 100);
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().text.find("403"), std::string::npos) << body.error().text;
}

TEST_F(S3Fetch, NoCurlIsItsOwnText) {
  relay_.curl = "/nonexistent/curl";
  auto body = fetch("k", 100);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text, "curl 을 띄우지 못했습니다");
  EXPECT_FALSE(leftover_configs());
}

}  // namespace
}  // namespace tavrel::adapters::s3_relay
