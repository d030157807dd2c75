#include "adapters/postgres/threads.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "domain/marks/display.hpp"

namespace tavrel::adapters {
namespace {

using pg::Client;
using pg_store::strip_nul;
using pg_store::THREAD_COLUMNS;

std::optional<domain::Thread> thread_of(const std::optional<pqxx::row>& row) {
  if (!row) return std::nullopt;
  return pg_store::row_to_thread(*row);
}

std::vector<domain::Thread> threads_of(const pqxx::result& rows) {
  std::vector<domain::Thread> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(pg_store::row_to_thread(row));
  return out;
}

// A preference written as an unchecked PrefsStore::put_if_rev writes it, in the caller's transaction: under the
// key's lock, its stored revision + 1 with a history row; that revision.
std::int64_t put_pref_row(pg::Transaction& tx, const std::string& key, const std::string& value) {
  tx.execute("SELECT pg_advisory_xact_lock(hashtext($1))", pg::params(key));
  auto row = tx.query_opt(
      "INSERT INTO prefs (key,value,rev) VALUES ($1,$2,1)\n"
      "ON CONFLICT(key) DO UPDATE SET value=excluded.value, rev=prefs.rev+1 RETURNING rev",
      pg::params(key, value));
  const std::int64_t rev = row ? pg::int_at(*row, 0) : 1;
  tx.execute(
      "INSERT INTO prefs_history (key,value,rev,at_ms)\n"
      "VALUES ($1,$2,$3,(extract(epoch from clock_timestamp())*1000)::bigint)",
      pg::params(key, value, rev));
  return rev;
}

// session_key and digest: a text column of one thread; no row and NULL both give none.
Result<std::optional<std::string>> text_column(Client& c, std::string_view column, const std::string& id) {
  auto row = c.query_opt(fmt::format("SELECT {} FROM threads WHERE id=$1", column), pg::params(id));
  if (!row) return std::optional<std::string>{};
  return pg::opt_text_at(*row, 0);
}

}  // namespace

PgThreads::Op<void> PgThreads::create(domain::Thread t) {
  auto job = [t = std::move(t)](Client& c) -> Result<void> {
    pg_store::insert_thread(c, t);
    return ok();
  };
  co_return co_await store_.run(std::move(job));
}

PgThreads::Op<std::vector<domain::Thread>> PgThreads::list_recent(std::uint32_t limit) {
  auto job = [limit](Client& c) -> Result<std::vector<domain::Thread>> {
    static const std::string sql =
        fmt::format("SELECT {} FROM threads ORDER BY updated_at_ms DESC, id DESC LIMIT $1", THREAD_COLUMNS);
    return threads_of(c.query_rows(sql, pg::params(limit)));
  };
  co_return co_await store_.reading(std::move(job));
}

PgThreads::Op<std::vector<domain::Thread>> PgThreads::list_page(std::optional<bool> archived,
                                                                std::optional<std::int64_t> before,
                                                                std::optional<std::string> before_id,
                                                                std::uint32_t limit) {
  auto job = [archived, before, before_id = std::move(before_id), limit](Client& c)
      -> Result<std::vector<domain::Thread>> {
    static const std::string sql = fmt::format(
        "SELECT {} FROM threads\n"
        "WHERE ($1::bool IS NULL OR archived = $1) AND ($2::bigint IS NULL OR updated_at_ms < $2\n"
        "  OR ($4::text IS NOT NULL AND updated_at_ms = $2 AND id < $4))\n"
        "ORDER BY updated_at_ms DESC, id DESC LIMIT $3",
        THREAD_COLUMNS);
    return threads_of(c.query_rows(sql, pg::params(archived, before, limit, before_id)));
  };
  co_return co_await store_.reading(std::move(job));
}

PgThreads::Op<std::optional<domain::Thread>> PgThreads::get(std::string id) {
  auto job = [id = std::move(id)](Client& c) -> Result<std::optional<domain::Thread>> {
    static const std::string sql = fmt::format("SELECT {} FROM threads WHERE id=$1", THREAD_COLUMNS);
    return thread_of(c.query_opt(sql, pg::params(id)));
  };
  co_return co_await store_.reading(std::move(job));
}

namespace pg_store {

void insert_thread(Client& client, const domain::Thread& t) {
  client.execute(
      "INSERT INTO threads (id,title,state,preview,updated_at_ms,message_count,\n"
      "archived,pinned,channel,alias,read_at_ms,unread)\n"
      "VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12)",
      pg::params(t.id, strip_nul(t.title), state_text(t.state), strip_nul(t.preview), t.updated_at_ms,
                 static_cast<std::int64_t>(t.message_count), t.marks.archived, t.marks.pinned, t.marks.channel,
                 t.marks.alias, t.marks.read_at_ms, t.marks.unread));
}

std::optional<domain::Thread> touch_thread(Client& client, const std::string& id, domain::ThreadState state,
                                           std::string preview, std::int64_t at_ms) {
  static const std::string sql = fmt::format(
      "UPDATE threads SET state=$2, preview=$3, updated_at_ms=$4,\n"
      "message_count=(SELECT COUNT(*) FROM messages WHERE thread_id=$1)\n"
      "WHERE id=$1 RETURNING {}",
      THREAD_COLUMNS);
  return thread_of(client.query_opt(sql, pg::params(id, state_text(state), strip_nul(std::move(preview)), at_ms)));
}

}  // namespace pg_store

PgThreads::Op<std::optional<domain::Thread>> PgThreads::touch(std::string id, domain::ThreadState state,
                                                              std::string preview, std::int64_t updated_at_ms) {
  auto job = [id = std::move(id), state, preview = std::move(preview),
              updated_at_ms](Client& c) -> Result<std::optional<domain::Thread>> {
    return pg_store::touch_thread(c, id, state, preview, updated_at_ms);
  };
  co_return co_await store_.run(std::move(job));
}

PgThreads::Op<std::optional<domain::Thread>> PgThreads::set_title(std::string id, std::string title) {
  auto job = [id = std::move(id), title = std::move(title),
              channels = channels_](Client& c) -> Result<std::optional<domain::Thread>> {
    static const std::string sql = fmt::format(
        "UPDATE threads SET title=$2, channel=COALESCE(channel, $3) WHERE id=$1\nRETURNING {}", THREAD_COLUMNS);
    auto channel = domain::display::channel_of_title(title, channels->names());
    return thread_of(c.query_opt(sql, pg::params(id, strip_nul(title), channel)));
  };
  co_return co_await store_.run(std::move(job));
}

PgThreads::Op<std::optional<domain::Thread>> PgThreads::set_display(std::string id, domain::DisplayUpdate update) {
  auto job = [id = std::move(id), update = std::move(update),
              channels = channels_](Client& c) -> Result<std::optional<domain::Thread>> {
    static const std::string select = fmt::format("SELECT {} FROM threads WHERE id=$1 FOR UPDATE", THREAD_COLUMNS);
    // Read, merge and write under the row lock, so concurrent updates of one thread apply in turn.
    pg::Transaction tx(c);
    auto row = tx.query_opt(select, pg::params(id));
    if (!row) return std::optional<domain::Thread>{};
    domain::Thread thread = pg_store::row_to_thread(*row);
    thread.marks = domain::display::apply_update(update, thread.marks, channels->names());
    const auto& m = thread.marks;
    tx.execute(
        "UPDATE threads SET archived=$2, pinned=$3, channel=$4, alias=$5,\n"
        "read_at_ms=$6, unread=$7 WHERE id=$1",
        pg::params(id, m.archived, m.pinned, m.channel, m.alias, m.read_at_ms, m.unread));
    tx.commit();
    return std::optional<domain::Thread>{std::move(thread)};
  };
  co_return co_await store_.run(std::move(job));
}

PgThreads::Op<bool> PgThreads::title_pinned(std::string id) {
  auto job = [id = std::move(id)](Client& c) -> Result<bool> {
    auto row = c.query_opt("SELECT title_pinned FROM threads WHERE id=$1", pg::params(id));
    return row && pg::bool_at(*row, 0);
  };
  co_return co_await store_.reading(std::move(job));
}

PgThreads::Op<void> PgThreads::set_title_pinned(std::string id, bool pinned) {
  auto job = [id = std::move(id), pinned](Client& c) -> Result<void> {
    c.execute("UPDATE threads SET title_pinned=$2 WHERE id=$1", pg::params(id, pinned));
    return ok();
  };
  co_return co_await store_.run(std::move(job));
}

PgThreads::Op<std::optional<domain::Thread>> PgThreads::rename(std::string id, std::optional<std::string> title) {
  auto job = [id = std::move(id), title = std::move(title),
              channels = channels_](Client& c) -> Result<std::optional<domain::Thread>> {
    // The pin and the title in one statement: never a thread pinned under its old title.
    static const std::string sql = fmt::format(
        "UPDATE threads SET title_pinned=($2::text IS NOT NULL), title=COALESCE($2::text, title),\n"
        "channel=CASE WHEN $2::text IS NULL THEN channel ELSE COALESCE(channel, $3) END WHERE id=$1\nRETURNING {}",
        THREAD_COLUMNS);
    std::optional<std::string> text;
    std::optional<std::string> channel;
    if (title) {
      text = strip_nul(*title);
      channel = domain::display::channel_of_title(*title, channels->names());
    }
    return thread_of(c.query_opt(sql, pg::params(id, text, channel)));
  };
  co_return co_await store_.run(std::move(job));
}

PgThreads::Op<app::TabsWritten> PgThreads::write_tabs(app::TabsWrite change) {
  auto job = [change = std::move(change)](Client& c) -> Result<app::TabsWritten> {
    static const std::string move_sql =
        fmt::format("UPDATE threads SET channel=$2 WHERE id=$1 RETURNING {}", THREAD_COLUMNS);
    pg::Transaction tx(c);
    app::TabsWritten out;
    // The threads' rows first, in id order, as every transaction that writes a thread takes them; then each key's
    // lock, as a checked write of it does.
    std::vector<std::string> ids;
    for (const auto& [id, channel] : change.channels) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    for (const auto& id : ids) (void)tx.query_opt(pg_store::thread_lock, pg::params(id));
    for (const auto& [key, value] : change.prefs) out.revs.push_back(put_pref_row(tx, key, value));
    for (const auto& [id, channel] : change.channels) {
      if (auto moved = thread_of(tx.query_opt(move_sql, pg::params(id, channel ? std::optional<std::string>(strip_nul(*channel)) : std::nullopt))))
        out.moved.push_back(std::move(*moved));
    }
    tx.commit();
    return out;
  };
  co_return co_await store_.run(std::move(job));
}

PgThreads::Op<std::vector<std::int64_t>> PgThreads::write_threads(app::ThreadsWrite write) {
  auto job = [write = std::move(write)](Client& c) -> Result<std::vector<std::int64_t>> {
    pg::Transaction tx(c);
    // The removed threads' rows are locked in id order before any is deleted, as every transaction that writes a
    // thread takes them.
    std::vector<std::string> removed = write.removed;
    std::sort(removed.begin(), removed.end());
    for (const auto& id : removed) (void)tx.query_opt("SELECT 1 FROM threads WHERE id=$1 FOR UPDATE", pg::params(id));
    for (const auto& id : removed) tx.execute("DELETE FROM threads WHERE id=$1", pg::params(id));
    for (const auto& [thread, title_pinned, messages, queued] : write.threads) {
      domain::Thread row = thread;
      row.message_count = static_cast<std::uint32_t>(messages.size());
      pg_store::insert_thread(c, row);
      if (title_pinned) tx.execute("UPDATE threads SET title_pinned=true WHERE id=$1", pg::params(row.id));
      for (const auto& m : messages) {
        tx.execute(
            "INSERT INTO messages (id,thread_id,author,text,delivery,created_at_ms,attachments)\n"
            "VALUES ($1,$2,$3,$4,$5,$6,$7::text::jsonb)",
            pg::params(m.id, row.id, pg_store::author_text(m.author), strip_nul(m.text),
                       pg_store::delivery_text(m.delivery), m.created_at_ms, pg_store::id_list_text(m.attachments)));
      }
      for (const auto& q : queued) {
        tx.execute(
            "INSERT INTO queued (id,thread_id,text,attachments,client_id,created_at_ms)\n"
            "VALUES ($1,$2,$3,$4::text::jsonb,$5,$6)",
            pg::params(q.id, row.id, strip_nul(q.text), pg_store::id_list_text(q.attachments), q.client_id,
                       q.created_at_ms));
      }
    }
    if (write.client_send) {
      const auto& [client_id, sent] = *write.client_send;
      tx.execute("UPDATE client_sends SET thread_id=$2, user_message_id=$3, agent_message_id=$4\nWHERE client_id=$1",
                 pg::params(client_id, sent.thread_id, sent.user_message_id, sent.agent_message_id));
    }
    std::vector<std::int64_t> revs;
    for (const auto& [key, value] : write.prefs) revs.push_back(put_pref_row(tx, key, value));
    tx.commit();
    return revs;
  };
  co_return co_await store_.run(std::move(job));
}

PgThreads::Op<std::optional<domain::Thread>> PgThreads::set_preview(std::string id, std::string preview) {
  auto job = [id = std::move(id),
              preview = strip_nul(std::move(preview))](Client& c) -> Result<std::optional<domain::Thread>> {
    static const std::string sql = fmt::format("UPDATE threads SET preview=$2 WHERE id=$1 RETURNING {}", THREAD_COLUMNS);
    return thread_of(c.query_opt(sql, pg::params(id, preview)));
  };
  co_return co_await store_.run(std::move(job));
}

PgThreads::Op<bool> PgThreads::remove(std::string id) {
  auto job = [id = std::move(id)](Client& c) -> Result<bool> {
    return c.execute("DELETE FROM threads WHERE id=$1", pg::params(id)) > 0;
  };
  co_return co_await store_.run(std::move(job));
}

PgThreads::Op<std::optional<std::string>> PgThreads::session_key(std::string id) {
  auto job = [id = std::move(id)](Client& c) { return text_column(c, "session_key", id); };
  co_return co_await store_.reading(std::move(job));
}

PgThreads::Op<void> PgThreads::set_session_key(std::string id, std::optional<std::string> key) {
  auto job = [id = std::move(id), key = std::move(key)](Client& c) -> Result<void> {
    c.execute("UPDATE threads SET session_key=$2 WHERE id=$1", pg::params(id, key));
    return ok();
  };
  co_return co_await store_.run(std::move(job));
}

PgThreads::Op<std::optional<std::string>> PgThreads::digest(std::string id) {
  auto job = [id = std::move(id)](Client& c) { return text_column(c, "digest", id); };
  co_return co_await store_.reading(std::move(job));
}

PgThreads::Op<void> PgThreads::set_digest(std::string id, std::string digest) {
  auto job = [id = std::move(id), digest = strip_nul(std::move(digest))](Client& c) -> Result<void> {
    c.execute("UPDATE threads SET digest=$2 WHERE id=$1", pg::params(id, digest));
    return ok();
  };
  co_return co_await store_.run(std::move(job));
}

}  // namespace tavrel::adapters
