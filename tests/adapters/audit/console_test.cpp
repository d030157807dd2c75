#include "adapters/audit/console.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/log_capture.hpp"
#include "support/run_coro.hpp"
#include "support/core/crypto.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::adapters::audit {
namespace {

using domain::console::Role;
using domain::console::User;

const User kOwner{"u-1", "민지", "c-1", 1'800'000'600, Role::owner};

class ConsoleAuditLog : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir.path() / std::string(kConsoleAuditFile); }
  std::shared_ptr<ConsoleAudit> open() { return ConsoleAudit::open(dir.path()); }
  void add(ConsoleAudit& log, unsigned status = 200, const User& user = kOwner) {
    log.append(user, "GET", "/api/threads", "203.0.113.5", 1'800'000'000'123, static_cast<std::uint16_t>(status));
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(file());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void rewrite(const std::vector<std::string>& ls) const {
    std::ofstream out(file(), std::ios::trunc);
    for (const auto& l : ls) out << l << '\n';
  }
  tavrel::testing::TempDir dir;
};

TEST_F(ConsoleAuditLog, FirstEntryChainsFromTheGenesisValue) {
  auto log = open();
  EXPECT_FALSE(std::filesystem::exists(file()));  // opening writes nothing
  add(*log);
  auto ls = lines();
  ASSERT_EQ(ls.size(), 1u);
  const std::string without_hash =
      R"({"at_ms":1800000000123,"ip":"203.0.113.5","jti":"c-1","method":"GET","name":"민지","path":"/api/threads",)"
      R"("prev":"0000000000000000000000000000000000000000000000000000000000000000","role":"owner","status":200,)"
      R"("user":"u-1"})";
  const std::string hash = crypto::sha256_hex(std::string(kGenesis) + "\n" + without_hash);
  EXPECT_EQ(ls[0], R"({"at_ms":1800000000123,"hash":")" + hash + R"(","ip":"203.0.113.5","jti":"c-1","method":"GET",)"
                   R"("name":"민지","path":"/api/threads","prev":")" + std::string(kGenesis) +
                   R"(","role":"owner","status":200,"user":"u-1"})");
  auto listed = log->list(300);
  EXPECT_EQ(json::write(listed), R"({"intact":true,"items":[)" + ls[0] + R"(],"total":1})");
}

TEST_F(ConsoleAuditLog, AnAppendFromACoroutineWritesTheCallersTextsAfterTheyAreGone) {
  auto log = open();
  {
    std::string path = "/api/fleet/" + std::string(40, 'n');
    tavrel::testing::run_coro(append_on_pool(log, kOwner, "POST", path, "198.51.100.7", 1'800'000'000'456, 409));
    path.assign(path.size(), 'x');  // the entry was written from copies
  }
  add(*log);
  auto listed = log->list(300);
  EXPECT_TRUE(listed.get("intact").as_bool());
  ASSERT_EQ(listed.get("items").size(), 2u);
  const json::Value& first = listed.get("items").at(1);  // newest first
  EXPECT_EQ(first.get("path").as_string(), "/api/fleet/" + std::string(40, 'n'));
  EXPECT_EQ(first.get("method").as_string(), "POST");
  EXPECT_EQ(first.get("ip").as_string(), "198.51.100.7");
  EXPECT_EQ(first.get("status").as_u64(), std::optional<std::uint64_t>(409));
}

TEST_F(ConsoleAuditLog, TheChainGoesOnAcrossARestart) {
  {
    auto log = open();
    add(*log, 200);
    add(*log, 403);
  }
  auto again = open();
  add(*again, 404);
  auto listed = again->list(300);
  EXPECT_TRUE(listed.get("intact").as_bool());
  ASSERT_EQ(listed.get("total"), json::Value(3));
  const auto& items = listed.get("items").as_array();
  EXPECT_EQ(items[0].get("status"), json::Value(404));  // newest first
  EXPECT_EQ(items[0].get("prev"), items[1].get("hash"));
  EXPECT_EQ(items[1].get("prev"), items[2].get("hash"));
}

TEST_F(ConsoleAuditLog, ChangesToEarlierLinesBreakTheChainButSpacingDoesNot) {
  {
    auto log = open();
    for (unsigned s : {200, 201, 202, 203}) add(*log, s);
  }
  const auto original = lines();
  struct Case {
    std::string what;
    std::vector<std::string> lines;
    bool intact;
    int total;
  };
  auto edited = original;
  edited[1].replace(edited[1].find("\"status\":201"), 12, "\"status\":200");
  auto deleted = original;
  deleted.erase(deleted.begin() + 1);
  auto swapped = original;
  std::swap(swapped[1], swapped[2]);
  auto spaced = original;
  spaced[1].replace(spaced[1].find(",\"ip\""), 5, ", \"ip\" ");
  auto with_number = original;
  with_number.insert(with_number.begin() + 2, "42");
  auto with_junk = original;
  with_junk.insert(with_junk.begin() + 2, "{\"at_ms\":1,");
  with_junk.insert(with_junk.begin() + 2, "");
  const std::vector<Case> cases = {
      {"untouched", original, true, 4},
      {"a digit changed", edited, false, 4},
      {"a line deleted", deleted, false, 3},
      {"two lines swapped", swapped, false, 4},
      {"white space added", spaced, true, 4},
      {"a JSON line that is no entry", with_number, false, 5},
      {"blank and torn lines are skipped", with_junk, true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rewrite(c.lines);
    auto listed = open()->list(300);
    EXPECT_EQ(listed.get("intact").as_bool(), c.intact);
    EXPECT_EQ(listed.get("total"), json::Value(c.total));
    EXPECT_EQ(listed.get("items").as_array().size(), static_cast<std::size_t>(c.total));
  }
}

TEST_F(ConsoleAuditLog, ListsTheNewestAndCountsAll) {
  auto log = open();
  for (unsigned i = 0; i < 301; ++i) add(*log, 200 + i % 100);
  auto listed = log->list(300);
  EXPECT_TRUE(listed.get("intact").as_bool());
  EXPECT_EQ(listed.get("total"), json::Value(301));
  ASSERT_EQ(listed.get("items").as_array().size(), 300u);
  EXPECT_EQ(listed.get("items").at(0).get("status"), json::Value(200 + 300 % 100));
  EXPECT_EQ(listed.get("items").at(299).get("status"), json::Value(201));
}

TEST_F(ConsoleAuditLog, NamesWithQuotesAndKoreanStillVerify) {
  auto log = open();
  User user = kOwner;
  user.name = "김 \"K\" 민지\t";
  add(*log, 200, user);
  EXPECT_NE(lines().at(0).find(R"("name":"김 \"K\" 민지\t")"), std::string::npos);
  EXPECT_TRUE(log->list(300).get("intact").as_bool());
}

TEST_F(ConsoleAuditLog, ATornLastLineIsClosedOffBeforeTheNextEntry) {
  auto log = open();
  add(*log);
  { std::ofstream(file(), std::ios::app) << R"({"at_ms":17,"hash":)"; }  // a write cut short
  add(*log, 201);
  auto ls = lines();
  ASSERT_EQ(ls.size(), 3u);
  EXPECT_EQ(ls[1], R"({"at_ms":17,"hash":)");
  auto listed = open()->list(300);
  EXPECT_TRUE(listed.get("intact").as_bool());
  EXPECT_EQ(listed.get("total"), json::Value(2));
}

TEST_F(ConsoleAuditLog, AFailedWriteIsLoggedAndTheHeadStays) {
  auto log = open();
  add(*log);
  const auto kept = lines();
  // A folder where the file should be: the append cannot open it.
  std::filesystem::remove(file());
  std::filesystem::create_directory(file());
  {
    tavrel::testing::LogCapture capture;
    add(*log, 500);
    EXPECT_EQ(capture.count("콘솔 감사 기록 실패: "), 1u);
  }
  std::filesystem::remove(file());
  rewrite(kept);
  add(*log, 202);
  auto listed = log->list(300);
  EXPECT_TRUE(listed.get("intact").as_bool());
  EXPECT_EQ(listed.get("total"), json::Value(2));
}

}  // namespace
}  // namespace tavrel::adapters::audit
