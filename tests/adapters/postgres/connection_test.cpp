#include "adapters/postgres/connection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/postgres/store.hpp"
#include "support/async/async_clock.hpp"
#include "support/log_capture.hpp"
#include "support/run_coro.hpp"

namespace tavrel::test {
namespace {

using adapters::pg::ConnSettings;
using adapters::pg::mask_passwords;

// Every form the password may take in a text: as written in the setting and as libpq reads it.
void expect_hidden(const std::string& text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in: " << text;
}

TEST(PgPasswordMask, ConnectionStringsThatLibpqCannotReadAreToldWithoutTheirPassword) {
  struct Case {
    std::string url;
    std::vector<std::string> secrets;
    std::string kept;  // what the message still says
  };
  const std::vector<Case> cases = {
      {"postgresql://tav:PgS3cret-x9Q@[bad/hst", {"PgS3cret-x9Q", "PgS3cret"}, "IPv6 host address"},
      {"postgres://tav:PgS3cret%2Dx9Q@[bad/hst", {"PgS3cret%2Dx9Q", "PgS3cret-x9Q", "PgS3cret"}, "tav:****@"},
      // libpq quotes the token it cannot decode: here the password itself.
      {"postgresql://tav:PgS3cret%zzx9Q@db.example/app", {"PgS3cret", "x9Q"}, "percent-encoded"},
      {"postgresql://tav@db.example/app?password=PgS3cret%zzx9Q", {"PgS3cret", "x9Q"}, "percent-encoded"},
      {"postgresql://tav@[bad/app?sslmode=disable&password=PgS3cret-x9Q", {"PgS3cret-x9Q"}, "sslmode=disable"},
      {"postgresql://tav:PgS3cret-x9Q@db.example:port/app", {"PgS3cret-x9Q"}, "invalid"},
      {"host=db.example port=x5432 password=PgS3cret-x9Q", {"PgS3cret-x9Q"}, "x5432"},
      {"host=db.example password='PgS3 cret\\'x9Q' port='x'", {"PgS3 cret", "cret'x9Q"}, "port"},
  };
  for (const auto& c : cases) {
    auto parsed = ConnSettings::parse(c.url);
    ASSERT_FALSE(parsed.has_value()) << c.url;
    expect_hidden(parsed.error().text, c.secrets);
    EXPECT_NE(parsed.error().text.find(c.kept), std::string::npos) << parsed.error().text;
  }
}

TEST(PgPasswordMask, EachFormOfThePasswordIsMaskedWhereverAMessageShowsIt) {
  struct Case {
    std::string conninfo;
    std::string message;
    std::vector<std::string> secrets;
    std::string kept;
  };
  const std::vector<Case> cases = {
      // The whole string quoted back.
      {"postgresql://tav:PgS3cret-x9Q@[bad/hst", R"(in URI: "postgresql://tav:PgS3cret-x9Q@[bad/hst")",
       {"PgS3cret-x9Q"}, R"(in URI: "postgresql://tav:****@[bad/hst")"},
      // Percent-encoded in the string, decoded in the message, and the other way round.
      {"postgresql://tav:p%40ss%2Fw0rd@db/app", "password p@ss/w0rd refused", {"p@ss/w0rd"}, "password **** refused"},
      {"postgresql://tav:p%40ss%2Fw0rd@db/app", "token \"p%40ss%2Fw0rd\"", {"p%40ss%2Fw0rd"}, "token \"****\""},
      // A raw "@" or "/" in the password is still hidden whole.
      {"postgresql://tav:pa@ss/x@db/app", "in URI: \"postgresql://tav:pa@ss/x@db/app\"", {"pa@ss/x", "ss/x"},
       "postgresql://tav:****@db/app"},
      {"postgresql://tav@db/app?sslmode=disable&password=S3cr%65t", "value S3cret and S3cr%65t", {"S3cret", "S3cr%65t"},
       "value **** and ****"},
      {"postgresql://tav@db/app?PASSWORD=S3cret", "S3cret", {"S3cret"}, "****"},
      {"host=db password=S3cret user=tav", "conninfo \"host=db password=S3cret user=tav\"", {"S3cret"},
       "host=db password=**** user=tav"},
      {"host=db password = 'S3 cr\\'et' user=tav", "said S3 cr'et and 'S3 cr\\'et'", {"S3 cr", "cr'et"}, "said ****"},
      // A URL or password= value in the message that the setting does not name.
      {"", "at postgresql://ann:Other-9@h/db and password=Other-10 there", {"Other-9", "Other-10"},
       "postgresql://ann:****@h/db and password=**** there"},
      // Nothing to hide: the message stays as it is.
      {"postgresql://tav@db/app", "could not connect to db", {}, "could not connect to db"},
  };
  for (const auto& c : cases) {
    const std::string masked = mask_passwords(c.message, c.conninfo);
    expect_hidden(masked, c.secrets);
    EXPECT_NE(masked.find(c.kept), std::string::npos) << c.conninfo << " -> " << masked;
  }
}

TEST(PgPasswordMask, AStartThatCannotConnectNeverLogsOrReturnsThePassword) {
  // Nothing listens on port 1: every attempt fails in libpq, and the retry's WARN carries the failure's text.
  for (std::string url : {std::string("postgresql://tav:PgS3cret-x9Q@127.0.0.1:1/app?connect_timeout=5"),
                          std::string("host=127.0.0.1 port=1 user=tav password=PgS3cret-x9Q dbname=app")}) {
    testing::LogCapture logs;
    auto opened = testing::run_coro(adapters::PgStore::connect(
        url, std::nullopt, std::make_shared<async::SystemClock>(),
        adapters::pg_store::ConnectRetry{.first_wait_ms = 1, .max_wait_ms = 1, .retries = 1}));
    ASSERT_FALSE(opened.has_value());
    expect_hidden(opened.error().text, {"PgS3cret"});
    expect_hidden(opened.error().detail, {"PgS3cret"});
    ASSERT_EQ(logs.count("Postgres 접속 실패 — 다시 본다"), 1u);
    for (const auto& line : logs.lines()) expect_hidden(line, {"PgS3cret"});
  }
}

}  // namespace
}  // namespace tavrel::test
