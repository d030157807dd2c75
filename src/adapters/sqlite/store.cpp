#include "adapters/sqlite/store.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>

#include "adapters/sqlite/attachments.hpp"
#include "adapters/sqlite/messages.hpp"
#include "adapters/sqlite/prefs.hpp"
#include "adapters/sqlite/queue.hpp"
#include "adapters/sqlite/threads.hpp"
#include "support/core/json/record.hpp"
#include "support/core/log.hpp"

namespace tavrel::adapters {
namespace {

constexpr std::string_view log_target = "tavrel_server::adapters::sqlite_store";

// The channel names the one-time back-fill gives to bracketed titles: always these built-in
// names (the same ones the domain falls back to), never a configured list.
constexpr std::string_view builtin_channels[] = {"개발", "마케팅", "자유게시판", "공모전", "노을바다"};

constexpr std::string_view base_batch = R"sql(
CREATE TABLE IF NOT EXISTS threads (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  state TEXT NOT NULL,
  preview TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  message_count INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS threads_by_time ON threads(updated_at_ms DESC);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  thread_id TEXT NOT NULL REFERENCES threads(id) ON DELETE CASCADE,
  author TEXT NOT NULL,
  text TEXT NOT NULL,
  delivery TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  attachments TEXT NOT NULL DEFAULT '[]',
  elapsed_ms INTEGER,
  context_tokens INTEGER,
  context_pct INTEGER
);
CREATE INDEX IF NOT EXISTS messages_by_thread ON messages(thread_id, id);
CREATE TABLE IF NOT EXISTS prefs (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS attachments (
  id TEXT PRIMARY KEY,
  thread_id TEXT NOT NULL,
  file_name TEXT NOT NULL,
  stored_name TEXT NOT NULL,
  content_type TEXT NOT NULL,
  size_bytes INTEGER NOT NULL
);
)sql";

// Columns added after the first release, in the order they came.
constexpr std::string_view added_columns[] = {
    "ALTER TABLE messages ADD COLUMN elapsed_ms INTEGER",
    "ALTER TABLE messages ADD COLUMN context_tokens INTEGER",
    "ALTER TABLE messages ADD COLUMN context_pct INTEGER",
    "ALTER TABLE messages ADD COLUMN tokens_in INTEGER",
    "ALTER TABLE messages ADD COLUMN tokens_cached INTEGER",
    "ALTER TABLE messages ADD COLUMN tokens_out INTEGER",
    "ALTER TABLE messages ADD COLUMN cost_micros INTEGER",
    "ALTER TABLE messages ADD COLUMN tool_turns INTEGER",
    "ALTER TABLE threads ADD COLUMN session_key TEXT",
    "ALTER TABLE threads ADD COLUMN digest TEXT",
    "ALTER TABLE threads ADD COLUMN archived INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE threads ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE threads ADD COLUMN channel TEXT",
    "ALTER TABLE threads ADD COLUMN alias TEXT",
    "ALTER TABLE threads ADD COLUMN read_at_ms INTEGER",
    "ALTER TABLE threads ADD COLUMN unread INTEGER NOT NULL DEFAULT 0",
};

constexpr std::string_view later_columns[] = {
    "ALTER TABLE prefs ADD COLUMN rev INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE threads ADD COLUMN title_pinned INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE attachments ADD COLUMN upload_key TEXT",
};

// One upload key makes at most one attachment, whatever became of the hub between two claims of it.
constexpr std::string_view upload_key_index =
    "CREATE UNIQUE INDEX IF NOT EXISTS attachments_by_upload_key ON attachments(upload_key) "
    "WHERE upload_key IS NOT NULL";

constexpr std::string_view turns_index =
    "CREATE INDEX IF NOT EXISTS messages_turns ON messages(created_at_ms DESC, elapsed_ms) "
    "WHERE author='agent' AND elapsed_ms IS NOT NULL";

// The usage listing looks up the user message before each answer; without this index that lookup walks
// back over every answer of the thread in between.
constexpr std::string_view user_messages_index =
    "CREATE INDEX IF NOT EXISTS messages_user_by_thread ON messages(thread_id, id) WHERE author='user'";

// The search table holds one row per finished message, under the rowid of the message's row, so
// that the triggers reach a message's index row by rowid instead of scanning the whole index.
// (VACUUM keeps the rowids of `messages`: the table has indexes, so its rows are copied as they are.)
constexpr std::string_view search_batch = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(text, message_id UNINDEXED, tokenize='trigram');
CREATE TRIGGER IF NOT EXISTS messages_fts_ins AFTER INSERT ON messages
WHEN new.delivery <> 'streaming' BEGIN
  INSERT INTO messages_fts(rowid, text, message_id) VALUES (new.rowid, new.text, new.id);
END;
CREATE TRIGGER IF NOT EXISTS messages_fts_upd AFTER UPDATE OF text, delivery ON messages
WHEN new.delivery <> 'streaming' BEGIN
  DELETE FROM messages_fts WHERE rowid = old.rowid;
  INSERT INTO messages_fts(rowid, text, message_id) VALUES (new.rowid, new.text, new.id);
END;
CREATE TRIGGER IF NOT EXISTS messages_fts_del AFTER DELETE ON messages BEGIN
  DELETE FROM messages_fts WHERE rowid = old.rowid;
END;
)sql";

// The pieces of answers still streaming, one row per write, in the order written. An answer's pieces are folded
// into its text when it ends, so a write costs the same however long the answer has grown.
constexpr std::string_view pieces_batch = R"sql(
CREATE TABLE IF NOT EXISTS message_pieces (
  seq INTEGER PRIMARY KEY,
  message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  text TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS message_pieces_by_message ON message_pieces(message_id, seq);
)sql";

// How each closed answer ended (app::StreamEnd's words; NULL for answers closed before it was kept). The next
// start resumes the threads whose newest answer was cut by the hub's stop or crash, found through the index.
// Answers closed before: the newest answer of a failed thread whose preview is one of the notices the hub's
// stop left counts as cut, as the previews said until then.
constexpr std::string_view ending_batch = R"sql(
ALTER TABLE messages ADD COLUMN ending TEXT;
UPDATE messages SET ending='cut' WHERE author='agent' AND delivery='failed'
  AND thread_id IN (SELECT id FROM threads WHERE state='failed' AND preview IN (
    '⚠️ 서버가 새 판으로 바뀌느라 답이 끊겼어요. 다시 뜨면 이어서 할게요.',
    '⚠️ 서버가 내려가 답이 끊겼습니다. 같은 말을 다시 보내 주세요.',
    '⚠️ 서버가 새 판으로 바뀌느라 내려가 답이 끊겼습니다. 다시 뜨면 이어서 합니다.'))
  AND NOT EXISTS (SELECT 1 FROM messages n WHERE n.thread_id=messages.thread_id AND n.author='agent'
    AND n.id>messages.id);
)sql";

constexpr std::string_view ending_index =
    "CREATE INDEX IF NOT EXISTS messages_cut ON messages(thread_id) WHERE ending='cut'";

constexpr std::string_view search_fill =
    "INSERT INTO messages_fts(rowid, text, message_id) "
    "SELECT rowid, text, id FROM messages WHERE delivery <> 'streaming'";

constexpr std::string_view history_batch = R"sql(
CREATE TABLE IF NOT EXISTS prefs_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  rev INTEGER NOT NULL,
  at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS prefs_history_by_key ON prefs_history (key, rev DESC);
)sql";

constexpr std::string_view queue_batch = R"sql(
CREATE TABLE IF NOT EXISTS queued (
  id TEXT PRIMARY KEY,
  thread_id TEXT NOT NULL REFERENCES threads(id) ON DELETE CASCADE,
  text TEXT NOT NULL,
  attachments TEXT NOT NULL DEFAULT '[]',
  client_id TEXT,
  created_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS queued_by_thread ON queued(thread_id, id);
CREATE TABLE IF NOT EXISTS client_sends (
  client_id TEXT PRIMARY KEY,
  thread_id TEXT,
  user_message_id TEXT,
  agent_message_id TEXT,
  at_ms INTEGER NOT NULL
);
)sql";

// A failed schema step, named so that the start-up failure says what could not be done.
Error step_error(std::string_view what, Error cause) {
  return Error::internal(fmt::format("chat.db 스키마를 올리지 못했다 ({}): {}", what, cause.text),
                         std::move(cause.detail));
}

Result<void> step(sqlite::Db& db, std::string_view what, std::string_view sql) {
  auto done = db.exec(sql);
  if (!done) return fail(step_error(what, std::move(done).error()));
  return ok();
}

// Adds a column; a column that is there already is the normal case on every later open.
Result<void> add_column(sqlite::Db& db, std::string_view sql) {
  auto done = db.exec(sql);
  if (done) return ok();
  if (done.error().text.starts_with("duplicate column name")) return ok();
  return fail(step_error(sql, std::move(done).error()));
}

// Gives threads whose title starts with a bracketed built-in channel name that channel, once per
// database; the marker row in prefs records that it ran.
Result<void> backfill_channels(sqlite::Db& db) {
  auto marker = db.prepare("SELECT 1 FROM prefs WHERE key='channel_backfill'");
  if (!marker) return fail(step_error("channel back-fill", std::move(marker).error()));
  auto found = marker->step();
  if (!found) return fail(step_error("channel back-fill", std::move(found).error()));
  if (*found) return ok();
  for (auto name : builtin_channels) {
    auto update = db.prepare("UPDATE threads SET channel=?1 WHERE channel IS NULL AND title LIKE ?2");
    if (!update) return fail(step_error("channel back-fill", std::move(update).error()));
    update->bind(1, name).bind(2, fmt::format("[{}]%", name));
    auto done = update->run();
    if (!done) return fail(step_error("channel back-fill", std::move(done).error()));
  }
  return step(db, "channel back-fill", "INSERT INTO prefs(key, value) VALUES('channel_backfill', '1')");
}

Result<bool> exists_row(sqlite::Db& db, std::string_view sql) {
  auto query = db.prepare(sql);
  if (!query) return fail(std::move(query).error());
  return query->step();
}

// Creates the search table with its triggers and fills it from the finished messages, all in one
// transaction, so a database is never left with an index that misses old messages. A search table
// whose triggers still find index rows by message id is rebuilt keyed by rowid.
Result<void> ensure_search_index(sqlite::Db& db) {
  constexpr std::string_view what = "search index";
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return fail(step_error(what, std::move(tx).error()));
  auto table = exists_row(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='messages_fts'");
  if (!table) return fail(step_error(what, std::move(table).error()));
  bool filled = *table;
  if (filled) {
    auto by_id = exists_row(db,
                            "SELECT 1 FROM sqlite_master WHERE type='trigger' "
                            "AND name IN ('messages_fts_ins','messages_fts_upd','messages_fts_del') "
                            "AND sql NOT LIKE '%rowid%'");
    if (!by_id) return fail(step_error(what, std::move(by_id).error()));
    if (*by_id) {
      log::info(log_target, "검색 색인을 행 번호 기준으로 다시 만든다");
      auto dropped = step(db, what,
                          "DROP TRIGGER IF EXISTS messages_fts_ins; DROP TRIGGER IF EXISTS messages_fts_upd; "
                          "DROP TRIGGER IF EXISTS messages_fts_del; DROP TABLE messages_fts;");
      if (!dropped) return dropped;
      filled = false;
    }
  }
  TAVREL_TRY(step(db, what, search_batch));
  if (!filled) TAVREL_TRY(step(db, what, search_fill));
  auto committed = tx->commit();
  if (!committed) return fail(step_error(what, std::move(committed).error()));
  return ok();
}

// Adds the ending column with its back-fill, once: both in one transaction.
Result<void> add_ending(sqlite::Db& db) {
  constexpr std::string_view what = "answer endings";
  auto there = exists_row(db, "SELECT 1 FROM pragma_table_info('messages') WHERE name='ending'");
  if (!there) return fail(step_error(what, std::move(there).error()));
  if (!*there) {
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return fail(step_error(what, std::move(tx).error()));
    TAVREL_TRY(step(db, what, ending_batch));
    auto committed = tx->commit();
    if (!committed) return fail(step_error(what, std::move(committed).error()));
  }
  return step(db, what, ending_index);
}

// A database kept in a file (not in memory) whose journal is the write-ahead log.
bool is_wal_file(sqlite::Db& db) {
  const char* file = sqlite3_db_filename(db.handle(), "main");
  if (file == nullptr || *file == '\0') return false;
  auto mode = db.prepare("PRAGMA journal_mode");
  if (!mode) return false;
  auto row = mode->step();
  if (!row || !*row) return false;
  auto text = mode->text(0);
  return text && *text == "wal";
}

Result<void> run_migration(sqlite::Db& db) {
  TAVREL_TRY(step(db, "journal_mode", "PRAGMA journal_mode=WAL"));
  TAVREL_TRY(step(db, "synchronous", "PRAGMA synchronous=NORMAL"));
  TAVREL_TRY(step(db, "foreign_keys", "PRAGMA foreign_keys=ON"));
  TAVREL_TRY(step(db, "base tables", base_batch));
  for (auto sql : added_columns) TAVREL_TRY(add_column(db, sql));
  TAVREL_TRY(backfill_channels(db));
  for (auto sql : later_columns) TAVREL_TRY(add_column(db, sql));
  TAVREL_TRY(step(db, "messages_turns", turns_index));
  TAVREL_TRY(step(db, "messages_user_by_thread", user_messages_index));
  TAVREL_TRY(step(db, "attachments_by_upload_key", upload_key_index));
  TAVREL_TRY(ensure_search_index(db));
  TAVREL_TRY(step(db, "answer pieces", pieces_batch));
  TAVREL_TRY(step(db, "preference history", history_batch));
  TAVREL_TRY(add_ending(db));
  return ok();
}

}  // namespace

namespace sqlite_store {

std::string_view state_text(domain::ThreadState state) {
  switch (state) {
    case domain::ThreadState::running: return "running";
    case domain::ThreadState::failed: return "failed";
    case domain::ThreadState::idle: break;
  }
  return "idle";
}

domain::ThreadState state_from_text(std::string_view text) {
  if (text == "running") return domain::ThreadState::running;
  if (text == "failed") return domain::ThreadState::failed;
  return domain::ThreadState::idle;
}

Result<domain::Thread> thread_from_row(const sqlite::Stmt& row) {
  domain::Thread t;
  auto id = row.text(0);
  if (!id) return fail(std::move(id).error());
  auto title = row.text(1);
  if (!title) return fail(std::move(title).error());
  auto state = row.text(2);
  if (!state) return fail(std::move(state).error());
  auto preview = row.text(3);
  if (!preview) return fail(std::move(preview).error());
  auto updated = row.int64(4);
  if (!updated) return fail(std::move(updated).error());
  auto count = row.int64(5);
  if (!count) return fail(std::move(count).error());
  auto archived = row.int64(6);
  if (!archived) return fail(std::move(archived).error());
  auto pinned = row.int64(7);
  if (!pinned) return fail(std::move(pinned).error());
  auto channel = row.opt_text(8);
  if (!channel) return fail(std::move(channel).error());
  auto alias = row.opt_text(9);
  if (!alias) return fail(std::move(alias).error());
  auto read_at = row.opt_int64(10);
  if (!read_at) return fail(std::move(read_at).error());
  auto unread = row.int64(11);
  if (!unread) return fail(std::move(unread).error());
  t.id = std::move(*id);
  t.title = std::move(*title);
  t.state = state_from_text(*state);
  t.preview = std::move(*preview);
  t.updated_at_ms = *updated;
  t.message_count = static_cast<std::uint32_t>(*count);
  t.marks.archived = *archived != 0;
  t.marks.pinned = *pinned != 0;
  t.marks.channel = std::move(*channel);
  t.marks.alias = std::move(*alias);
  t.marks.read_at_ms = *read_at;
  t.marks.unread = *unread != 0;
  return t;
}

std::string id_list_text(const std::vector<std::string>& ids) { return json::to_json_text(ids); }

std::vector<std::string> id_list_from_text(std::string_view text) {
  auto ids = json::from_json_text<std::vector<std::string>>(text);
  return ids ? std::move(*ids) : std::vector<std::string>{};
}

}  // namespace sqlite_store

Result<void> SqliteStore::migrate(sqlite::Db& db) { return run_migration(db); }

Result<SqliteStore> SqliteStore::open(const std::filesystem::path& path, std::shared_ptr<const Clock> clock) {
  auto db = sqlite::Db::open(path);
  if (!db) return fail(std::move(db).error());
  // A file the hub may read but not write opens read-only without a word; every write would then fail.
  if (sqlite3_db_readonly(db->handle(), "main") == 1)
    return fail(Error::internal(fmt::format("{}: 이 파일에 쓸 수 없다 (읽기 전용)", path.string())));
  TAVREL_TRY(migrate(*db));
  TAVREL_TRY(step(*db, "send queue", queue_batch));
  auto shared = std::make_shared<Shared>(std::move(*db), std::move(clock));
  // Commits never wait for a checkpoint: a thread of the store's own runs them (a file in write-ahead mode only).
  if (is_wal_file(shared->db)) {
    shared->checkpointer = sqlite::Checkpointer::start(path, shared->db);
    auto readers = sqlite::Readers::open(path, read_connections);
    if (readers)
      shared->readers = std::move(*readers);
    else
      log::warn(log_target, "읽기 연결을 열지 못했다 — 읽기도 쓰기 연결로 한다", {{"error", readers.error().text}});
  }
  return SqliteStore(std::move(shared));
}

app::Stores SqliteStore::stores(std::shared_ptr<const app::onboarding::ChannelList> channels) const {
  return app::Stores{
      .threads = std::make_shared<SqliteThreads>(*this, std::move(channels)),
      .messages = std::make_shared<SqliteMessages>(*this),
      .attachments = std::make_shared<SqliteAttachments>(*this),
      .prefs = std::make_shared<SqlitePrefs>(*this),
      .queue = std::make_shared<SqliteQueue>(*this),
  };
}

Error SqliteStore::Shared::job_failure(std::exception_ptr failure, bool breaks) {
  std::string text = "저장소 작업이 비정상으로 끝났다";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  if (breaks)
    log::error(log_target, "저장소 작업이 비정상으로 끝났다 — 잠금을 깨진 것으로 둔다", {{"error", text}});
  else
    log::error(log_target, "저장소 읽기 작업이 비정상으로 끝났다", {{"error", text}});
  return Error::internal(std::move(text));
}

}  // namespace tavrel::adapters
