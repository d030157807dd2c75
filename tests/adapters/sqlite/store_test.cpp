#include "adapters/sqlite/store.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "adapters/sqlite/store_test_support.hpp"

namespace tavrel::test {
namespace {

using adapters::SqliteStore;
using adapters::sqlite::Db;

// Schema objects of one type, read on a separate connection.
std::set<std::string> objects(const std::filesystem::path& file, std::string_view type) {
  auto db = Db::open(file);
  EXPECT_TRUE(db.has_value());
  auto q = db->prepare("SELECT name FROM sqlite_master WHERE type=?1");
  q->bind(1, type);
  std::set<std::string> names;
  while (value_of(q->step())) names.insert(value_of(q->text(0)));
  return names;
}

std::set<std::string> columns(Db& db, std::string_view table) {
  auto q = db.prepare("SELECT name FROM pragma_table_info(?1)");
  q->bind(1, table);
  std::set<std::string> names;
  while (value_of(q->step())) names.insert(value_of(q->text(0)));
  return names;
}

void exec(const std::filesystem::path& file, std::string_view sql) {
  auto db = Db::open(file);
  ASSERT_TRUE(db.has_value());
  auto done = db->exec(sql);
  ASSERT_TRUE(done.has_value()) << done.error().text;
}

// The first release's tables: no statistics columns beyond the first three, no marks, no session
// key, no revisions, no search table, no history, no queue.
constexpr std::string_view first_release_schema = R"sql(
CREATE TABLE threads (id TEXT PRIMARY KEY, title TEXT NOT NULL, state TEXT NOT NULL, preview TEXT NOT NULL,
                      updated_at_ms INTEGER NOT NULL, message_count INTEGER NOT NULL DEFAULT 0);
CREATE INDEX threads_by_time ON threads(updated_at_ms DESC);
CREATE TABLE messages (id TEXT PRIMARY KEY, thread_id TEXT NOT NULL REFERENCES threads(id) ON DELETE CASCADE,
                       author TEXT NOT NULL, text TEXT NOT NULL, delivery TEXT NOT NULL,
                       created_at_ms INTEGER NOT NULL, attachments TEXT NOT NULL DEFAULT '[]',
                       elapsed_ms INTEGER, context_tokens INTEGER, context_pct INTEGER);
CREATE INDEX messages_by_thread ON messages(thread_id, id);
CREATE TABLE prefs (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE attachments (id TEXT PRIMARY KEY, thread_id TEXT NOT NULL, file_name TEXT NOT NULL,
                          stored_name TEXT NOT NULL, content_type TEXT NOT NULL, size_bytes INTEGER NOT NULL);
INSERT INTO threads VALUES ('t1', '[마케팅] 봄 행사', 'idle', '', 1, 3);
INSERT INTO threads VALUES ('t2', '[모르는방] 잡담', 'idle', '', 2, 0);
INSERT INTO threads VALUES ('t3', '평범한 제목 [개발]', 'idle', '', 3, 0);
INSERT INTO messages (id, thread_id, author, text, delivery, created_at_ms) VALUES
  ('m1', 't1', 'user', '행사 예산표를 보내 주세요', 'done', 10),
  ('m2', 't1', 'agent', '예산표 초안입니다', 'failed', 11),
  ('m3', 't1', 'agent', '아직 쓰는 중인 예산표', 'streaming', 12);
)sql";

class FreshStoreTest : public SqliteStoreTest {};

TEST_F(FreshStoreTest, CreatesEveryTableIndexTriggerAndTheBackfillMarker) {
  auto tables = objects(db_path(), "table");
  for (auto name :
       {"threads", "messages", "attachments", "prefs", "prefs_history", "queued", "client_sends", "messages_fts",
        "message_pieces"}) {
    EXPECT_TRUE(tables.contains(name)) << name;
  }
  auto indexes = objects(db_path(), "index");
  for (auto name :
       {"threads_by_time", "messages_by_thread", "messages_turns", "prefs_history_by_key", "queued_by_thread",
        "message_pieces_by_message"}) {
    EXPECT_TRUE(indexes.contains(name)) << name;
  }
  EXPECT_EQ(objects(db_path(), "trigger"),
            (std::set<std::string>{"messages_fts_ins", "messages_fts_upd", "messages_fts_del"}));
  EXPECT_EQ(scalar("SELECT value FROM prefs WHERE key='channel_backfill'"), "1");
  EXPECT_EQ(scalar("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar("PRAGMA foreign_keys"), "1");
  EXPECT_EQ(scalar("PRAGMA synchronous"), "1");  // NORMAL
}

TEST_F(FreshStoreTest, ReopeningChangesNothingAndDuplicatesNoIndexRow) {
  expect_ok(run_coro(stores.threads->create(make_thread("t1"))));
  expect_ok(run_coro(stores.messages->append(make_message("m1", "t1", "다시 열어도 한 번만 찾힌다"))));
  reopen();
  reopen();
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM messages_fts"), "1");
  EXPECT_EQ(scalar("SELECT count(*) FROM prefs"), "1");
  auto hits = value_of(run_coro(stores.messages->search("한 번만", std::nullopt, 10)));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].message_id, "m1");
}

// A streamed answer's row is not rewritten per piece: the pieces are rows of their own until the close folds them in.
TEST_F(FreshStoreTest, StreamedPiecesAreRowsUntilTheCloseAndGoWithTheirThread) {
  using domain::Author;
  using domain::Delivery;
  expect_ok(run_coro(stores.threads->create(make_thread("t1"))));
  for (auto id : {"m1", "m2"}) {
    expect_ok(run_coro(stores.messages->append(make_message(id, "t1", "시작 ", Author::agent, Delivery::streaming))));
    expect_ok(run_coro(stores.messages->stream_append(id, "첫 조각 ")));
  }
  auto page = value_of(run_coro(stores.messages->page("t1", std::nullopt, 10)));  // lets the pieces in first
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].text, "시작 첫 조각 ");
  EXPECT_EQ(scalar("SELECT text FROM messages WHERE id='m1'"), "시작 ");
  expect_ok(run_coro(stores.messages->stream_append("m1", "둘째")));
  expect_ok(run_coro(stores.messages->finish_stream("m1", app::StreamEnd::done, std::nullopt)));
  EXPECT_EQ(scalar("SELECT text FROM messages WHERE id='m1'"), "시작 첫 조각 둘째");
  EXPECT_EQ(scalar("SELECT count(*) FROM message_pieces WHERE message_id='m1'"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM message_pieces WHERE message_id='m2'"), "1");
  EXPECT_TRUE(value_of(run_coro(stores.threads->remove("t1"))));
  EXPECT_EQ(scalar("SELECT count(*) FROM message_pieces"), "0");
}

TEST(SqliteStoreOpen, UpgradesAFirstReleaseDatabase) {
  TempDir dir;
  auto file = dir.path() / "chat.db";
  exec(file, first_release_schema);

  auto clock = std::make_shared<ManualClock>(5);
  auto opened = SqliteStore::open(file, clock);
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  auto stores = opened->stores(std::make_shared<tavrel::app::onboarding::ChannelList>());

  auto db = Db::open(file);
  auto thread_columns = columns(*db, "threads");
  for (auto name :
       {"session_key", "digest", "archived", "pinned", "channel", "alias", "read_at_ms", "unread", "title_pinned"}) {
    EXPECT_TRUE(thread_columns.contains(name)) << name;
  }
  auto message_columns = columns(*db, "messages");
  for (auto name : {"tokens_in", "tokens_cached", "tokens_out", "cost_micros", "tool_turns"}) {
    EXPECT_TRUE(message_columns.contains(name)) << name;
  }
  EXPECT_TRUE(columns(*db, "prefs").contains("rev"));

  // Old rows take the defaults of the new columns.
  auto t1 = value_of(run_coro(stores.threads->get("t1")));
  ASSERT_TRUE(t1.has_value());
  EXPECT_FALSE(t1->marks.archived);
  EXPECT_FALSE(t1->marks.unread);
  EXPECT_EQ(t1->marks.channel, "마케팅");  // back-filled from the bracketed title
  EXPECT_EQ(value_of(run_coro(stores.threads->get("t2")))->marks.channel, std::nullopt);
  EXPECT_EQ(value_of(run_coro(stores.threads->get("t3")))->marks.channel, std::nullopt);
  auto old = value_of(run_coro(stores.messages->page("t1", std::nullopt, 10)));
  ASSERT_EQ(old.size(), 3u);
  EXPECT_FALSE(old[0].turn.has_value());

  // The finished messages became searchable at once; the streaming one did not.
  auto hits = value_of(run_coro(stores.messages->search("예산표", std::nullopt, 10)));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].message_id, "m2");
  EXPECT_EQ(hits[1].message_id, "m1");

  // The back-fill runs once: a thread written afterwards with such a title keeps no channel.
  ASSERT_TRUE(
      db->exec("INSERT INTO threads (id, title, state, preview, updated_at_ms) "
               "VALUES ('t4', '[개발] 새 일', 'idle', '', 4)"));
  stores = {};
  opened = SqliteStore::open(file, clock);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(value_of(run_coro(opened->stores(std::make_shared<tavrel::app::onboarding::ChannelList>()).threads->get("t4")))->marks.channel, std::nullopt);
}

TEST(SqliteStoreOpen, AnswersTheHubsStopCutBeforeEndingsWereKeptCountAsCut) {
  TempDir dir;
  auto file = dir.path() / "chat.db";
  exec(file, first_release_schema);
  // The newest answer of a thread the last stop cut (its preview says so), an older answer of that thread, and
  // a thread with the notice whose newest answer did not fail.
  exec(file, R"sql(
INSERT INTO threads VALUES ('cut', '끊긴 갈래', 'failed', '⚠️ 서버가 새 판으로 바뀌느라 답이 끊겼어요. 다시 뜨면 이어서 할게요.', 5, 3);
INSERT INTO threads VALUES ('odd', '다른 갈래', 'failed', '⚠️ 서버가 내려가 답이 끊겼습니다. 같은 말을 다시 보내 주세요.', 6, 1);
INSERT INTO messages (id, thread_id, author, text, delivery, created_at_ms) VALUES
  ('c1', 'cut', 'agent', '예전 답', 'failed', 20),
  ('c2', 'cut', 'user', '다음 말', 'done', 21),
  ('c3', 'cut', 'agent', '끊긴 답', 'failed', 22),
  ('o1', 'odd', 'agent', '끝난 답', 'done', 23);
)sql");
  {
    auto opened = SqliteStore::open(file, std::make_shared<ManualClock>(5));
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    EXPECT_EQ(value_of(run_coro(opened->stores(std::make_shared<tavrel::app::onboarding::ChannelList>()).messages->threads_cut(0))), (std::vector<std::string>{"cut"}));
    auto db = Db::open(file);
    EXPECT_TRUE(columns(*db, "messages").contains("ending"));
    auto q = db->prepare("SELECT count(*) FROM messages WHERE ending IS NOT NULL");
    ASSERT_TRUE(value_of(q->step()));
    EXPECT_EQ(value_of(q->int64(0)), 1);
  }
  // The back-fill runs once: answers closed later keep what their close says.
  exec(file, "UPDATE messages SET ending=NULL WHERE id='c3'");
  auto opened = SqliteStore::open(file, std::make_shared<ManualClock>(5));
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(value_of(run_coro(opened->stores(std::make_shared<tavrel::app::onboarding::ChannelList>()).messages->threads_cut(0))).empty());
}

TEST(SqliteStoreOpen, RebuildsASearchIndexWhoseTriggersFindRowsByMessageId) {
  TempDir dir;
  auto file = dir.path() / "chat.db";
  exec(file, first_release_schema);
  // The search table as an earlier build made it: index rows numbered on their own, triggers that
  // find a message's row through the unindexed message_id column.
  exec(file, R"sql(
CREATE VIRTUAL TABLE messages_fts USING fts5(text, message_id UNINDEXED, tokenize='trigram');
CREATE TRIGGER messages_fts_ins AFTER INSERT ON messages WHEN new.delivery <> 'streaming' BEGIN
  INSERT INTO messages_fts(text, message_id) VALUES (new.text, new.id);
END;
CREATE TRIGGER messages_fts_upd AFTER UPDATE OF text, delivery ON messages WHEN new.delivery <> 'streaming' BEGIN
  DELETE FROM messages_fts WHERE message_id = old.id;
  INSERT INTO messages_fts(text, message_id) VALUES (new.text, new.id);
END;
CREATE TRIGGER messages_fts_del AFTER DELETE ON messages BEGIN
  DELETE FROM messages_fts WHERE message_id = old.id;
END;
INSERT INTO messages_fts(rowid, text, message_id) VALUES (500, '행사 예산표를 보내 주세요', 'm1');
INSERT INTO messages_fts(rowid, text, message_id) VALUES (501, '예산표 초안입니다', 'm2');
)sql");

  auto opened = SqliteStore::open(file, std::make_shared<ManualClock>(5));
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  auto stores = opened->stores(std::make_shared<tavrel::app::onboarding::ChannelList>());
  for (auto name : {"messages_fts_ins", "messages_fts_upd", "messages_fts_del"}) {
    auto db = Db::open(file);
    auto q = db->prepare("SELECT sql FROM sqlite_master WHERE type='trigger' AND name=?1");
    q->bind(1, std::string_view(name));
    ASSERT_TRUE(value_of(q->step()));
    EXPECT_NE(value_of(q->text(0)).find(".rowid"), std::string::npos) << name;
  }
  EXPECT_EQ(value_of(run_coro(stores.messages->search("예산표", std::nullopt, 10))).size(), 2u);

  // Index rows now follow their message: closing, rewriting and deleting leave no stale match.
  expect_ok(run_coro(stores.messages->finish_stream("m3", app::StreamEnd::done, "끝")));
  EXPECT_EQ(value_of(run_coro(stores.messages->search("예산표", std::nullopt, 10))).size(), 3u);
  exec(file, "UPDATE messages SET text='다른 내용' WHERE id='m1'; DELETE FROM messages WHERE id='m2';");
  auto hits = value_of(run_coro(stores.messages->search("예산표", std::nullopt, 10)));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].message_id, "m3");
}

TEST(SqliteStoreOpen, FailsWithTheStatementWhenAColumnCannotBeAdded) {
  TempDir dir;
  auto file = dir.path() / "chat.db";
  exec(file, first_release_schema);
  // A connection that may not write cannot add the missing columns: that failure must stop the
  // migration, not be taken for a column that is there already.
  auto db = Db::open(file);
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->exec("PRAGMA journal_mode=WAL; PRAGMA query_only=1;"));
  auto migrated = SqliteStore::migrate(*db);
  ASSERT_FALSE(migrated.has_value());
  EXPECT_NE(migrated.error().text.find("ALTER TABLE messages ADD COLUMN tokens_in INTEGER"), std::string::npos)
      << migrated.error().text;
  EXPECT_NE(migrated.error().text.find("readonly"), std::string::npos) << migrated.error().text;
}

TEST(SqliteStoreOpen, FailsOnAFolderThatDoesNotExist) {
  TempDir dir;
  auto opened = SqliteStore::open(dir.path() / "missing" / "chat.db", std::make_shared<ManualClock>(5));
  ASSERT_FALSE(opened.has_value());
  EXPECT_FALSE(opened.error().text.empty());
}

TEST_F(FreshStoreTest, AJobThatThrowsBreaksTheLockForEveryPort) {
  auto thrown = run_coro(store->blocking([](Db&) -> Result<int> { throw std::runtime_error("터졌다"); }));
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().text, "터졌다");

  auto get = run_coro(stores.threads->get("t1"));
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(get.error().text, "저장소 잠금이 깨졌다");
  auto pref = run_coro(stores.prefs->get("k"));
  ASSERT_FALSE(pref.has_value());
  EXPECT_EQ(pref.error().text, "저장소 잠금이 깨졌다");
  auto queue = run_coro(stores.queue->threads_with_queue());
  ASSERT_FALSE(queue.has_value());
  EXPECT_EQ(queue.error().text, "저장소 잠금이 깨졌다");
  // Operations that never reach the connection still answer.
  EXPECT_TRUE(value_of(run_coro(stores.attachments->get_many({}))).empty());
  EXPECT_TRUE(value_of(run_coro(stores.messages->search("   ", std::nullopt, 10))).empty());
}

}  // namespace
}  // namespace tavrel::test
