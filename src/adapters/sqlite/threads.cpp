#include "adapters/sqlite/threads.hpp"

#include <fmt/format.h>

#include "domain/marks/display.hpp"

namespace tavrel::adapters {
namespace {

using sqlite::Db;
using sqlite_store::THREAD_COLUMNS;

const std::string& select_by_id() {
  static const std::string sql = fmt::format("SELECT {} FROM threads WHERE id=?1", THREAD_COLUMNS);
  return sql;
}

Result<std::optional<domain::Thread>> read_thread(Db& db, const std::string& id) {
  auto q = db.prepare(select_by_id());
  if (!q) return fail(std::move(q).error());
  q->bind(1, id);
  auto row = q->step();
  if (!row) return fail(std::move(row).error());
  if (!*row) return std::optional<domain::Thread>{};
  auto thread = sqlite_store::thread_from_row(*q);
  if (!thread) return fail(std::move(thread).error());
  return std::optional<domain::Thread>{std::move(*thread)};
}

Result<std::vector<domain::Thread>> read_threads(sqlite::Stmt& q) { return q.rows(sqlite_store::thread_from_row); }

// Runs an update of one thread, then reads the thread as that update left it.
template <class Bind>
Result<std::optional<domain::Thread>> update_and_read(Db& db, std::string_view sql, const std::string& id, Bind bind) {
  auto q = db.prepare(sql);
  if (!q) return fail(std::move(q).error());
  q->bind(1, id);
  bind(*q);
  TAVREL_TRY(q->run());
  return read_thread(db, id);
}

Result<std::optional<std::string>> read_optional_text(Db& db, std::string_view sql, const std::string& id) {
  auto q = db.prepare(sql);
  if (!q) return fail(std::move(q).error());
  q->bind(1, id);
  auto row = q->step();
  if (!row) return fail(std::move(row).error());
  if (!*row) return std::optional<std::string>{};
  return q->opt_text(0);
}

// A preference written as an unchecked PrefsStore::put_if_rev writes it (in the caller's transaction): under its
// stored revision + 1, with a history row; that revision.
Result<std::int64_t> put_pref_row(Db& db, const std::string& key, const std::string& value, std::int64_t now_ms) {
  TAVREL_TRY(db.execute("INSERT INTO prefs (key,value,rev) VALUES (?1,?2,1) "
                        "ON CONFLICT(key) DO UPDATE SET value=excluded.value, rev=prefs.rev+1",
                        key, value));
  auto q = db.prepare("SELECT rev FROM prefs WHERE key=?1");
  if (!q) return fail(std::move(q).error());
  q->bind(1, key);
  auto row = q->step();
  if (!row) return fail(std::move(row).error());
  auto rev = q->int64(0);
  if (!rev) return fail(std::move(rev).error());
  TAVREL_TRY(db.execute("INSERT INTO prefs_history (key,value,rev,at_ms) VALUES (?1,?2,?3,?4)", key, value, *rev,
                        now_ms));
  return *rev;
}

}  // namespace

namespace sqlite_store {

Result<std::optional<domain::Thread>> touch_thread(Db& db, const std::string& id, domain::ThreadState state,
                                                   const std::string& preview, std::int64_t at_ms) {
  return update_and_read(db,
                         "UPDATE threads SET state=?2, preview=?3, updated_at_ms=?4, "
                         "message_count=(SELECT COUNT(*) FROM messages WHERE thread_id=?1) WHERE id=?1",
                         id, [&](sqlite::Stmt& q) { q.bind(2, state_text(state)).bind(3, preview).bind(4, at_ms); });
}

Result<void> insert_thread(Db& db, const domain::Thread& t) {
  return db.execute(
      "INSERT INTO threads (id,title,state,preview,updated_at_ms,message_count,"
      "archived,pinned,channel,alias,read_at_ms,unread) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)",
      t.id, t.title, state_text(t.state), t.preview, t.updated_at_ms, t.message_count, t.marks.archived,
      t.marks.pinned, t.marks.channel, t.marks.alias, t.marks.read_at_ms, t.marks.unread);
}

}  // namespace sqlite_store

SqliteThreads::Op<void> SqliteThreads::create(domain::Thread t) {
  auto job = [t = std::move(t)](Db& db) -> Result<void> { return sqlite_store::insert_thread(db, t); };
  co_return co_await store_.blocking(std::move(job));
}

SqliteThreads::Op<std::vector<domain::Thread>> SqliteThreads::list_recent(std::uint32_t limit) {
  auto job = [limit](Db& db) -> Result<std::vector<domain::Thread>> {
    static const std::string sql =
        fmt::format("SELECT {} FROM threads ORDER BY updated_at_ms DESC, id DESC LIMIT ?1", THREAD_COLUMNS);
    auto q = db.prepare(sql);
    if (!q) return fail(std::move(q).error());
    q->bind(1, limit);
    return read_threads(*q);
  };
  co_return co_await store_.reading(std::move(job));
}

SqliteThreads::Op<std::vector<domain::Thread>> SqliteThreads::list_page(std::optional<bool> archived,
                                                                        std::optional<std::int64_t> before,
                                                                        std::optional<std::string> before_id,
                                                                        std::uint32_t limit) {
  auto job = [archived, before, before_id = std::move(before_id), limit](Db& db) -> Result<std::vector<domain::Thread>> {
    static const std::string sql = fmt::format(
        "SELECT {} FROM threads WHERE (?1 IS NULL OR archived = ?1) AND (?2 IS NULL OR updated_at_ms < ?2 "
        "OR (?4 IS NOT NULL AND updated_at_ms = ?2 AND id < ?4)) "
        "ORDER BY updated_at_ms DESC, id DESC LIMIT ?3",
        THREAD_COLUMNS);
    auto q = db.prepare(sql);
    if (!q) return fail(std::move(q).error());
    q->bind(1, archived).bind(2, before).bind(3, limit).bind(4, before_id);
    return read_threads(*q);
  };
  co_return co_await store_.reading(std::move(job));
}

SqliteThreads::Op<std::optional<domain::Thread>> SqliteThreads::get(std::string id) {
  auto job = [id = std::move(id)](Db& db) { return read_thread(db, id); };
  co_return co_await store_.reading(std::move(job));
}

SqliteThreads::Op<std::optional<domain::Thread>> SqliteThreads::touch(std::string id, domain::ThreadState state,
                                                                      std::string preview, std::int64_t updated_at_ms) {
  auto job = [id = std::move(id), state, preview = std::move(preview), updated_at_ms](Db& db) {
    return sqlite_store::touch_thread(db, id, state, preview, updated_at_ms);
  };
  co_return co_await store_.blocking(std::move(job));
}

SqliteThreads::Op<std::optional<domain::Thread>> SqliteThreads::set_title(std::string id, std::string title) {
  auto job = [id = std::move(id), title = std::move(title), channels = channels_](Db& db) {
    auto channel = domain::display::channel_of_title(title, channels->names());
    return update_and_read(db, "UPDATE threads SET title=?2, channel=COALESCE(channel, ?3) WHERE id=?1", id,
                           [&](sqlite::Stmt& q) { q.bind(2, title).bind(3, channel); });
  };
  co_return co_await store_.blocking(std::move(job));
}

SqliteThreads::Op<std::optional<domain::Thread>> SqliteThreads::set_display(std::string id,
                                                                            domain::DisplayUpdate update) {
  auto job = [id = std::move(id), update = std::move(update),
              channels = channels_](Db& db) -> Result<std::optional<domain::Thread>> {
    auto current = read_thread(db, id);
    if (!current || !*current) return current;
    domain::Thread thread = std::move(**current);
    thread.marks = domain::display::apply_update(update, thread.marks, channels->names());
    const auto& m = thread.marks;
    TAVREL_TRY(
        db.execute("UPDATE threads SET archived=?2, pinned=?3, channel=?4, alias=?5, "
                   "read_at_ms=?6, unread=?7 WHERE id=?1",
                   id, m.archived, m.pinned, m.channel, m.alias, m.read_at_ms, m.unread));
    return std::optional<domain::Thread>{std::move(thread)};
  };
  co_return co_await store_.blocking(std::move(job));
}

SqliteThreads::Op<bool> SqliteThreads::title_pinned(std::string id) {
  auto job = [id = std::move(id)](Db& db) -> Result<bool> {
    auto q = db.prepare("SELECT title_pinned FROM threads WHERE id=?1");
    if (!q) return fail(std::move(q).error());
    q->bind(1, id);
    auto row = q->step();
    if (!row) return fail(std::move(row).error());
    if (!*row) return false;
    auto value = q->int64(0);
    if (!value) return fail(std::move(value).error());
    return *value != 0;
  };
  co_return co_await store_.reading(std::move(job));
}

SqliteThreads::Op<void> SqliteThreads::set_title_pinned(std::string id, bool pinned) {
  auto job = [id = std::move(id), pinned](Db& db) {
    return db.execute("UPDATE threads SET title_pinned=?2 WHERE id=?1", id, pinned);
  };
  co_return co_await store_.blocking(std::move(job));
}

SqliteThreads::Op<std::optional<domain::Thread>> SqliteThreads::rename(std::string id,
                                                                       std::optional<std::string> title) {
  auto job = [id = std::move(id), title = std::move(title), channels = channels_](Db& db) {
    // The pin and the title in one statement: never a thread pinned under its old title.
    std::optional<std::string> channel;
    if (title) channel = domain::display::channel_of_title(*title, channels->names());
    return update_and_read(db,
                           "UPDATE threads SET title_pinned=(?2 IS NOT NULL), title=COALESCE(?2, title), "
                           "channel=CASE WHEN ?2 IS NULL THEN channel ELSE COALESCE(channel, ?3) END WHERE id=?1",
                           id, [&](sqlite::Stmt& q) { q.bind(2, title).bind(3, channel); });
  };
  co_return co_await store_.blocking(std::move(job));
}

SqliteThreads::Op<app::TabsWritten> SqliteThreads::write_tabs(app::TabsWrite change) {
  // The history rows are stamped with the hub's clock, read before the job as a bound value.
  const std::int64_t now_ms = store_.clock().now_ms();
  auto job = [change = std::move(change), now_ms](Db& db) -> Result<app::TabsWritten> {
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return fail(std::move(tx).error());
    app::TabsWritten out;
    for (const auto& [key, value] : change.prefs) {
      auto rev = put_pref_row(db, key, value, now_ms);
      if (!rev) return fail(std::move(rev).error());
      out.revs.push_back(*rev);
    }
    for (const auto& [id, channel] : change.channels) {
      auto moved = update_and_read(db, "UPDATE threads SET channel=?2 WHERE id=?1", id,
                                   [&](sqlite::Stmt& q) { q.bind(2, channel); });
      if (!moved) return fail(std::move(moved).error());
      if (*moved) out.moved.push_back(std::move(**moved));
    }
    TAVREL_TRY(tx->commit());
    return out;
  };
  co_return co_await store_.blocking(std::move(job));
}

SqliteThreads::Op<std::vector<std::int64_t>> SqliteThreads::write_threads(app::ThreadsWrite write) {
  const std::int64_t now_ms = store_.clock().now_ms();
  auto job = [write = std::move(write), now_ms](Db& db) -> Result<std::vector<std::int64_t>> {
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return fail(std::move(tx).error());
    for (const auto& id : write.removed) TAVREL_TRY(db.execute("DELETE FROM threads WHERE id=?1", id));
    for (const auto& [thread, title_pinned, messages, queued] : write.threads) {
      domain::Thread row = thread;
      row.message_count = static_cast<std::uint32_t>(messages.size());
      TAVREL_TRY(sqlite_store::insert_thread(db, row));
      if (title_pinned) TAVREL_TRY(db.execute("UPDATE threads SET title_pinned=1 WHERE id=?1", row.id));
      for (const auto& m : messages) {
        TAVREL_TRY(
            db.execute("INSERT INTO messages (id,thread_id,author,text,delivery,created_at_ms,attachments) "
                       "VALUES (?1,?2,?3,?4,?5,?6,?7)",
                       m.id, row.id, sqlite_store::author_text(m.author), m.text,
                       sqlite_store::delivery_text(m.delivery), m.created_at_ms,
                       sqlite_store::id_list_text(m.attachments)));
      }
      for (const auto& q : queued) {
        TAVREL_TRY(db.execute(
            "INSERT INTO queued (id,thread_id,text,attachments,client_id,created_at_ms) VALUES (?1,?2,?3,?4,?5,?6)",
            q.id, row.id, q.text, sqlite_store::id_list_text(q.attachments), q.client_id, q.created_at_ms));
      }
    }
    if (write.client_send) {
      const auto& [client_id, sent] = *write.client_send;
      TAVREL_TRY(db.execute(
          "UPDATE client_sends SET thread_id=?2, user_message_id=?3, agent_message_id=?4 WHERE client_id=?1",
          client_id, sent.thread_id, sent.user_message_id, sent.agent_message_id));
    }
    std::vector<std::int64_t> revs;
    for (const auto& [key, value] : write.prefs) {
      auto rev = put_pref_row(db, key, value, now_ms);
      if (!rev) return fail(std::move(rev).error());
      revs.push_back(*rev);
    }
    TAVREL_TRY(tx->commit());
    return revs;
  };
  co_return co_await store_.blocking(std::move(job));
}

SqliteThreads::Op<std::optional<domain::Thread>> SqliteThreads::set_preview(std::string id, std::string preview) {
  auto job = [id = std::move(id), preview = std::move(preview)](Db& db) {
    return update_and_read(db, "UPDATE threads SET preview=?2 WHERE id=?1", id,
                           [&](sqlite::Stmt& q) { q.bind(2, preview); });
  };
  co_return co_await store_.blocking(std::move(job));
}

SqliteThreads::Op<bool> SqliteThreads::remove(std::string id) {
  auto job = [id = std::move(id)](Db& db) -> Result<bool> {
    TAVREL_TRY(db.execute("DELETE FROM threads WHERE id=?1", id));
    return db.changes() > 0;
  };
  co_return co_await store_.blocking(std::move(job));
}

SqliteThreads::Op<std::optional<std::string>> SqliteThreads::session_key(std::string id) {
  auto job = [id = std::move(id)](Db& db) {
    return read_optional_text(db, "SELECT session_key FROM threads WHERE id=?1", id);
  };
  co_return co_await store_.reading(std::move(job));
}

SqliteThreads::Op<void> SqliteThreads::set_session_key(std::string id, std::optional<std::string> key) {
  auto job = [id = std::move(id), key = std::move(key)](Db& db) {
    return db.execute("UPDATE threads SET session_key=?2 WHERE id=?1", id, key);
  };
  co_return co_await store_.blocking(std::move(job));
}

SqliteThreads::Op<std::optional<std::string>> SqliteThreads::digest(std::string id) {
  auto job = [id = std::move(id)](Db& db) {
    return read_optional_text(db, "SELECT digest FROM threads WHERE id=?1", id);
  };
  co_return co_await store_.reading(std::move(job));
}

SqliteThreads::Op<void> SqliteThreads::set_digest(std::string id, std::string digest) {
  auto job = [id = std::move(id), digest = std::move(digest)](Db& db) {
    return db.execute("UPDATE threads SET digest=?2 WHERE id=?1", id, digest);
  };
  co_return co_await store_.blocking(std::move(job));
}

}  // namespace tavrel::adapters
