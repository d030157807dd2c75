#include "adapters/sqlite/messages.hpp"

#include <gtest/gtest.h>

#include "adapters/sqlite/store_test_support.hpp"

namespace tavrel::test {
namespace {

using Ids = std::vector<std::string>;

// The search table of the SQLite store follows its messages row for row.
class SqliteSearchIndexTest : public SqliteStoreTest {
 protected:
  SqliteSearchIndexTest() {
    expect_ok(run_coro(stores.threads->create(make_thread("t1"))));
    int n = 0;
    for (auto text : {"제주도 항공권을 예약했어요", "숙소는 서귀포 쪽이 좋겠어요", "제주 바다 사진", "네 번째 말",
                      "다섯째 말", "여섯째 말", "일곱째 말"}) {
      ++n;
      expect_ok(run_coro(stores.messages->append(make_message("k" + std::to_string(n), "t1", text))));
    }
  }
  Ids find(std::string term) {
    Ids ids;
    for (const auto& hit : value_of(run_coro(stores.messages->search(std::move(term), std::nullopt, 50)))) {
      ids.push_back(hit.message_id);
    }
    return ids;
  }
};

TEST_F(SqliteSearchIndexTest, AChangedOrDeletedMessageKeepsExactlyOneIndexRow) {
  sql("UPDATE messages SET text='바뀐 문장입니다' WHERE id='k1'");
  EXPECT_EQ(find("항공권"), Ids{});
  EXPECT_EQ(find("바뀐 문장"), Ids{"k1"});
  sql("DELETE FROM messages WHERE id='k2'");
  EXPECT_EQ(find("서귀포"), Ids{});
  EXPECT_EQ(scalar("SELECT count(*) FROM messages_fts"), "6");
  EXPECT_EQ(scalar("SELECT count(*) FROM messages_fts f JOIN messages m ON m.rowid = f.rowid AND m.id = f.message_id"),
            "6");
}

TEST(SqliteSearchPhrase, DoublesQuotesAndWrapsTheTerm) {
  EXPECT_EQ(adapters::sqlite_messages::fts_phrase("abc"), "\"abc\"");
  EXPECT_EQ(adapters::sqlite_messages::fts_phrase("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(adapters::sqlite_messages::fts_phrase("AND OR *"), "\"AND OR *\"");
}

}  // namespace
}  // namespace tavrel::test
