#include "adapters/sqlite/prefs.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "adapters/sqlite/store_test_support.hpp"

namespace tavrel::test {
namespace {

using app::PrefValue;
using app::RevConflict;
using app::RevWrite;
using app::RevWritten;

class SqlitePrefsTest : public SqliteStoreTest {
 protected:
  RevWrite put_if_rev(std::string key, std::string value, std::optional<std::int64_t> expected) {
    return value_of(run_coro(stores.prefs->put_if_rev(std::move(key), std::move(value), expected)));
  }
  std::string history_count() { return scalar("SELECT count(*) FROM prefs_history WHERE key<>'channel_backfill'"); }
};

TEST_F(SqlitePrefsTest, MissingKeysReadAsAbsent) {
  EXPECT_EQ(value_of(run_coro(stores.prefs->get("missing"))), std::nullopt);
  EXPECT_EQ(value_of(run_coro(stores.prefs->get_rev("missing"))), std::nullopt);
}

TEST_F(SqlitePrefsTest, PutWritesWithoutRevisionOrHistory) {
  expect_ok(run_coro(stores.prefs->put("theme", "dark")));
  EXPECT_EQ(value_of(run_coro(stores.prefs->get_rev("theme"))), (PrefValue{"dark", 0}));
  expect_ok(run_coro(stores.prefs->put("theme", "light")));
  EXPECT_EQ(value_of(run_coro(stores.prefs->get("theme"))), "light");
  EXPECT_EQ(value_of(run_coro(stores.prefs->get_rev("theme"))), (PrefValue{"light", 0}));
  EXPECT_EQ(history_count(), "0");
}

TEST_F(SqlitePrefsTest, CheckedWritesRaiseTheRevisionAndLeaveHistory) {
  clock->set(1'000);
  EXPECT_EQ(put_if_rev("tabs", "v1", std::nullopt), RevWrite{RevWritten{1}});
  clock->set(2'000);
  EXPECT_EQ(put_if_rev("tabs", "v2", std::nullopt), RevWrite{RevWritten{2}});
  clock->set(3'000);
  EXPECT_EQ(put_if_rev("tabs", "v3", 2), RevWrite{RevWritten{3}});
  EXPECT_EQ(value_of(run_coro(stores.prefs->get_rev("tabs"))), (PrefValue{"v3", 3}));
  EXPECT_EQ(scalar("SELECT group_concat(value || '@' || rev || '@' || at_ms, ' ') FROM "
                   "(SELECT * FROM prefs_history WHERE key='tabs' ORDER BY id)"),
            "v1@1@1000 v2@2@2000 v3@3@3000");
}

TEST_F(SqlitePrefsTest, ExpectedZeroMatchesANewKeyAndAnUncheckedWrite) {
  EXPECT_EQ(put_if_rev("new", "v", 0), RevWrite{RevWritten{1}});
  expect_ok(run_coro(stores.prefs->put("plain", "p")));
  EXPECT_EQ(put_if_rev("plain", "q", 0), RevWrite{RevWritten{1}});
}

TEST_F(SqlitePrefsTest, AStaleRevisionIsAConflictThatWritesNothing) {
  for (int i = 0; i < 5; ++i) put_if_rev("chips", "v" + std::to_string(i + 1), std::nullopt);
  EXPECT_EQ(put_if_rev("chips", "stale", 4), RevWrite{(RevConflict{"v5", 5})});
  EXPECT_EQ(value_of(run_coro(stores.prefs->get_rev("chips"))), (PrefValue{"v5", 5}));
  EXPECT_EQ(history_count(), "5");
  EXPECT_EQ(put_if_rev("absent", "x", 3), RevWrite{(RevConflict{"", 0})});
  EXPECT_EQ(value_of(run_coro(stores.prefs->get("absent"))), std::nullopt);
}

TEST_F(SqlitePrefsTest, OfTwoWritersOnTheSameRevisionOneWins) {
  for (int i = 0; i < 7; ++i) put_if_rev("ws", "v", std::nullopt);
  boost::asio::io_context io;
  std::vector<RevWrite> results;
  for (auto value : {"first", "second"}) {
    boost::asio::co_spawn(
        io,
        [&, value]() -> boost::asio::awaitable<void> {
          results.push_back(value_of(co_await stores.prefs->put_if_rev("ws", value, 7)));
        },
        boost::asio::detached);
  }
  io.run();
  ASSERT_EQ(results.size(), 2u);
  int written = 0;
  std::string winner;
  for (const auto& r : results) {
    if (std::holds_alternative<RevWritten>(r)) {
      ++written;
      EXPECT_EQ(std::get<RevWritten>(r).rev, 8);
    }
  }
  ASSERT_EQ(written, 1);
  auto stored = value_of(run_coro(stores.prefs->get_rev("ws")));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->rev, 8);
  for (const auto& r : results) {
    if (auto* conflict = std::get_if<RevConflict>(&r)) {
      EXPECT_EQ(*conflict, (RevConflict{stored->value, 8}));
    }
  }
}

TEST_F(SqlitePrefsTest, AFailedHistoryRowLeavesTheValueUnwritten) {
  put_if_rev("k", "old", std::nullopt);
  sql("DROP TABLE prefs_history");
  auto failed = run_coro(stores.prefs->put_if_rev("k", "new", 1));
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().text.find("prefs_history"), std::string::npos) << failed.error().text;
  EXPECT_EQ(value_of(run_coro(stores.prefs->get_rev("k"))), (PrefValue{"old", 1}));
}

}  // namespace
}  // namespace tavrel::test
