#include "adapters/sqlite/store.hpp"

#include <gtest/gtest.h>

#include "adapters/sqlite/store_test_support.hpp"

namespace tavrel::test {
namespace {

using domain::Author;
using domain::Delivery;

// SQLite keeps whatever type a value had when written; the store reads required columns strictly and
// the statistics leniently.
class SqliteRowsTest : public SqliteStoreTest {
 protected:
  SqliteRowsTest() { expect_ok(run_coro(stores.threads->create(make_thread("t1")))); }
};

TEST_F(SqliteRowsTest, AMistypedRequiredThreadColumnFailsTheRead) {
  sql("UPDATE threads SET message_count='many' WHERE id='t1'");
  auto broken = run_coro(stores.threads->get("t1"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().text.find("message_count"), std::string::npos) << broken.error().text;
  // One bad row fails the whole list.
  expect_ok(run_coro(stores.threads->create(make_thread("t2", 5))));
  EXPECT_FALSE(run_coro(stores.threads->list_recent(10)).has_value());
}

TEST_F(SqliteRowsTest, StatisticsOutOfRangeOrOfAnotherTypeReadAsAbsent) {
  for (auto id : {"m1", "m2", "m3"}) {
    expect_ok(run_coro(stores.messages->append(make_message(id, "t1", id, Author::agent))));
  }
  sql("UPDATE messages SET elapsed_ms=10, tokens_in=NULL, context_pct=300 WHERE id='m1';"
      "UPDATE messages SET elapsed_ms=10, tokens_in=5, tokens_out='x' WHERE id='m2';");
  auto read = value_of(run_coro(stores.messages->page("t1", std::nullopt, 10)));
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].turn->context_pct, std::nullopt);
  EXPECT_EQ(read[1].turn->usage->output, 0);

  // A required column of the wrong type fails the whole page.
  sql("UPDATE messages SET created_at_ms='어제' WHERE id='m3'");
  EXPECT_FALSE(run_coro(stores.messages->page("t1", std::nullopt, 10)).has_value());
}

}  // namespace
}  // namespace tavrel::test
