#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>

#include "adapters/store_contract/contract.hpp"

namespace tavrel::test {
namespace {

using app::PrefValue;
using app::RevConflict;
using app::RevWrite;
using app::RevWritten;

class PrefsTest : public StoreContract {
 protected:
  RevWrite put_if_rev(std::string key, std::string value, std::optional<std::int64_t> expected) {
    return value_of(run_coro(stores.prefs->put_if_rev(std::move(key), std::move(value), expected)));
  }
  std::string history_count() { return scalar("SELECT count(*) FROM prefs_history WHERE key<>'channel_backfill'"); }
};

TEST_P(PrefsTest, MissingKeysReadAsAbsent) {
  EXPECT_EQ(value_of(run_coro(stores.prefs->get("missing"))), std::nullopt);
  EXPECT_EQ(value_of(run_coro(stores.prefs->get_rev("missing"))), std::nullopt);
}

TEST_P(PrefsTest, PutWritesWithoutRevisionOrHistory) {
  expect_ok(run_coro(stores.prefs->put("theme", "dark")));
  EXPECT_EQ(value_of(run_coro(stores.prefs->get_rev("theme"))), (PrefValue{"dark", 0}));
  expect_ok(run_coro(stores.prefs->put("theme", "light")));
  EXPECT_EQ(value_of(run_coro(stores.prefs->get("theme"))), "light");
  EXPECT_EQ(value_of(run_coro(stores.prefs->get_rev("theme"))), (PrefValue{"light", 0}));
  EXPECT_EQ(history_count(), "0");
}

TEST_P(PrefsTest, CheckedWritesRaiseTheRevisionAndLeaveHistory) {
  clock->set(1'000);
  EXPECT_EQ(put_if_rev("tabs", "v1", std::nullopt), RevWrite{RevWritten{1}});
  clock->set(2'000);
  EXPECT_EQ(put_if_rev("tabs", "v2", std::nullopt), RevWrite{RevWritten{2}});
  clock->set(3'000);
  EXPECT_EQ(put_if_rev("tabs", "v3", 2), RevWrite{RevWritten{3}});
  EXPECT_EQ(value_of(run_coro(stores.prefs->get_rev("tabs"))), (PrefValue{"v3", 3}));
  EXPECT_EQ(history_count(), "3");
  const auto wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  for (int rev = 1; rev <= 3; ++rev) {
    const std::string row = " FROM prefs_history WHERE key='tabs' AND rev=" + std::to_string(rev);
    EXPECT_EQ(scalar("SELECT value" + row), "v" + std::to_string(rev));
    const std::int64_t at = std::stoll(scalar("SELECT at_ms" + row));
    if (flavour().history_on_hub_clock) {
      EXPECT_EQ(at, rev * 1000);
    } else {
      EXPECT_LT(std::abs(at - wall_ms), 60'000) << "the server's clock, in ms since the epoch";
    }
  }
}

TEST_P(PrefsTest, ExpectedZeroMatchesANewKeyAndAnUncheckedWrite) {
  EXPECT_EQ(put_if_rev("new", "v", 0), RevWrite{RevWritten{1}});
  expect_ok(run_coro(stores.prefs->put("plain", "p")));
  EXPECT_EQ(put_if_rev("plain", "q", 0), RevWrite{RevWritten{1}});
}

TEST_P(PrefsTest, AStaleRevisionIsAConflictThatWritesNothing) {
  for (int i = 0; i < 5; ++i) put_if_rev("chips", "v" + std::to_string(i + 1), std::nullopt);
  EXPECT_EQ(put_if_rev("chips", "stale", 4), RevWrite{(RevConflict{"v5", 5})});
  EXPECT_EQ(value_of(run_coro(stores.prefs->get_rev("chips"))), (PrefValue{"v5", 5}));
  EXPECT_EQ(history_count(), "5");
  EXPECT_EQ(put_if_rev("absent", "x", 3), RevWrite{(RevConflict{"", 0})});
  EXPECT_EQ(value_of(run_coro(stores.prefs->get("absent"))), std::nullopt);
}

TEST_P(PrefsTest, OfFiftyWritersOnTheSameRevisionOneWins) {
  for (int i = 0; i < 7; ++i) put_if_rev("ws", "v", std::nullopt);
  boost::asio::io_context io;
  std::vector<RevWrite> results;
  for (int n = 0; n < 50; ++n) {
    boost::asio::co_spawn(
        io,
        [&, n]() -> boost::asio::awaitable<void> {
          results.push_back(value_of(co_await stores.prefs->put_if_rev("ws", "writer " + std::to_string(n), 7)));
        },
        boost::asio::detached);
  }
  io.run();
  ASSERT_EQ(results.size(), 50u);
  int written = 0;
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
  EXPECT_EQ(history_count(), "8");
}

TEST_P(PrefsTest, AFailedHistoryRowLeavesTheValueUnwritten) {
  put_if_rev("k", "old", std::nullopt);
  sql("DROP TABLE prefs_history");
  auto failed = run_coro(stores.prefs->put_if_rev("k", "new", 1));
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().text.find("prefs_history"), std::string::npos) << failed.error().text;
  EXPECT_EQ(value_of(run_coro(stores.prefs->get_rev("k"))), (PrefValue{"old", 1}));
}

TEST_P(PrefsTest, AKeyOrValueWithANulIsKeptOrRefusedByTheBackendsRule) {
  const std::string nul_value("a\0b", 3);
  auto written = run_coro(stores.prefs->put("k", nul_value));
  if (flavour().refuses_nul_in_plain_text) {
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(value_of(run_coro(stores.prefs->get("k"))), std::nullopt);
  } else {
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(value_of(run_coro(stores.prefs->get("k"))), nul_value);
  }
}

TAVREL_STORE_CONTRACT(PrefsTest);

}  // namespace
}  // namespace tavrel::test
