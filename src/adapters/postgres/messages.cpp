#include "adapters/postgres/messages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "adapters/postgres/threads.hpp"
#include "domain/chat/notice.hpp"

namespace tavrel::adapters {
namespace asio = boost::asio;
namespace {

using pg::Client;
using pg_store::MESSAGE_COLUMNS;
using pg_store::strip_nul;

// Newest-first rows as a page, oldest first.
std::vector<domain::Message> page_of(const pqxx::result& rows) {
  std::vector<domain::Message> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(pg_store::row_to_message(row));
  std::reverse(out.begin(), out.end());
  return out;
}

domain::TurnRecord turn_record_of(const pqxx::row& row) {
  const std::int64_t created = pg::int_at(row, 3);
  const std::int64_t elapsed = pg::int_at(row, 5);
  std::optional<std::uint8_t> pct;
  if (auto p = pg::opt_int_at(row, 7)) pct = static_cast<std::uint8_t>(*p);
  return domain::TurnRecord{
      .thread_id = pg::text_at(row, 0),
      .thread_title = pg::text_at(row, 1),
      .message_id = pg::text_at(row, 2),
      .ended_at_ms = created + elapsed,
      .elapsed_ms = elapsed,
      .ok = pg::text_at(row, 4) == "done",
      .context_tokens = pg::opt_int_at(row, 6),
      .context_pct = pct,
      .usage = pg_store::usage_at(row, 8),
      .prompt = pg::text_at(row, 13),
  };
}

}  // namespace

PgMessages::PgMessages(PgStore store, std::chrono::milliseconds piece_spacing,
                       std::chrono::milliseconds search_time_limit)
    : store_(std::move(store)),
      search_(store_, search_time_limit),
      pieces_(std::make_shared<async::PendingPieces>(
          [store = store_](async::PendingPieces::Batch batch) -> asio::awaitable<Result<void>> {
            // One chunk row per answer with pieces waiting. The share lock on the message row keeps a close
            // from starting while a piece goes in. A piece's commit does not wait for the log to reach the
            // disk: a crash can lose the last pieces, never break the database, the guarantee SQLite's
            // write-ahead log gives at synchronous=NORMAL; the close and every other write stay synchronous.
            static const std::string insert =
                "INSERT INTO message_chunks (message_id, text)\n"
                "SELECT m.id, $2 FROM messages m,\n"
                "(SELECT set_config('synchronous_commit', 'off', true)) AS lazy_commit\n"
                "WHERE m.id=$1 AND m.delivery='streaming' FOR SHARE OF m";
            // All answers of the batch in one round trip and one transaction: a failure keeps every piece
            // for the next write, and none of them is stored twice.
            std::vector<Client::Statement> rows;
            rows.reserve(batch.size());
            for (const auto& [id, text] : batch) rows.push_back({insert, pg::params(id, strip_nul(text))});
            auto written = co_await store.trip(std::move(rows));
            if (!written) co_return fail(std::move(written).error());
            co_return ok();
          },
          piece_spacing)) {}

PgMessages::Op<void> PgMessages::append(domain::Message m) {
  // The row and its count in the thread go in together or not at all: one statement, one round trip.
  static const std::string insert =
      "WITH added AS (\n"
      "INSERT INTO messages (id,thread_id,author,text,delivery,created_at_ms,attachments)\n"
      "VALUES ($1,$2,$3,$4,$5,$6,$7::text::jsonb) RETURNING thread_id)\n"
      "UPDATE threads SET message_count=message_count+1 WHERE id=(SELECT thread_id FROM added)";
  std::vector<Client::Statement> statements;
  statements.push_back({insert, pg::params(m.id, m.thread_id, pg_store::author_text(m.author), strip_nul(m.text),
                                           pg_store::delivery_text(m.delivery), m.created_at_ms,
                                           pg_store::id_list_text(m.attachments))});
  auto added = co_await store_.trip(std::move(statements));
  if (!added) co_return fail(std::move(added).error());
  co_return ok();
}

PgMessages::Op<std::optional<domain::Thread>> PgMessages::open_turn(app::TurnOpening o) {
  auto job = [o = std::move(o)](Client& c) -> Result<std::optional<domain::Thread>> {
    pg::Transaction tx(c);
    const std::string& thread_id = o.user.thread_id;
    if (o.new_thread) pg_store::insert_thread(c, *o.new_thread);
    // The thread's row first: it is locked for the rest of the transaction, and a missing thread stores nothing.
    if (tx.execute("UPDATE threads SET state='running', preview=$2, updated_at_ms=$3,\n"
                   "session_key=CASE WHEN $4::boolean THEN NULL ELSE session_key END WHERE id=$1",
                   pg::params(thread_id, strip_nul(o.preview), o.at_ms, o.new_session)) == 0) {
      return std::optional<domain::Thread>{};
    }
    for (const domain::Message* m : {&o.user, &o.agent}) {
      tx.execute(
          "INSERT INTO messages (id,thread_id,author,text,delivery,created_at_ms,attachments)\n"
          "VALUES ($1,$2,$3,$4,$5,$6,$7::text::jsonb)",
          pg::params(m->id, m->thread_id, pg_store::author_text(m->author), strip_nul(m->text),
                     pg_store::delivery_text(m->delivery), m->created_at_ms, pg_store::id_list_text(m->attachments)));
    }
    static const std::string recount = fmt::format(
        "UPDATE threads SET message_count=(SELECT COUNT(*) FROM messages WHERE thread_id=$1)\n"
        "WHERE id=$1 RETURNING {}",
        pg_store::THREAD_COLUMNS);
    auto row = tx.query_opt(recount, pg::params(thread_id));
    if (o.client_id) {
      tx.execute("UPDATE client_sends SET thread_id=$2, user_message_id=$3, agent_message_id=$4\nWHERE client_id=$1",
                 pg::params(*o.client_id, thread_id, o.user.id, o.agent.id));
    }
    tx.commit();
    if (!row) return std::optional<domain::Thread>{};
    return std::optional<domain::Thread>{pg_store::row_to_thread(*row)};
  };
  co_return co_await store_.run(std::move(job));
}

PgMessages::Op<std::vector<std::string>> PgMessages::threads_streaming() {
  auto job = [](Client& c) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const auto& row : c.query_rows("SELECT DISTINCT thread_id FROM messages WHERE delivery='streaming'\n"
                                        "ORDER BY thread_id")) {
      out.push_back(pg::text_at(row, 0));
    }
    return out;
  };
  co_return co_await store_.reading(std::move(job));
}

PgMessages::Op<std::vector<std::string>> PgMessages::threads_cut(std::int64_t since_ms) {
  auto job = [since_ms](Client& c) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const auto& row : c.query_rows(
             "SELECT m.thread_id FROM messages m WHERE m.ending='cut' AND m.author='agent' AND m.created_at_ms>=$1\n"
             "AND NOT EXISTS\n"
             "(SELECT 1 FROM messages n WHERE n.thread_id=m.thread_id AND n.author='agent' AND n.id>m.id)\n"
             "ORDER BY m.thread_id", pg::params(since_ms))) {
      out.push_back(pg::text_at(row, 0));
    }
    return out;
  };
  co_return co_await store_.reading(std::move(job));
}

PgMessages::Op<void> PgMessages::settle_cuts(std::vector<std::string> thread_ids, std::int64_t before_ms) {
  if (thread_ids.empty()) co_return ok();
  static const std::string settle =
      "UPDATE messages SET ending='cut_handled' WHERE thread_id=$1 AND ending='cut' AND created_at_ms<$2";
  // Each thread's row before its messages', the threads in id order: the order a delete of a thread keeps.
  std::sort(thread_ids.begin(), thread_ids.end());
  std::vector<Client::Statement> statements;
  statements.reserve(2 * thread_ids.size());
  for (auto& id : thread_ids) {
    statements.push_back({pg_store::thread_lock, pg::params(id)});
    statements.push_back({settle, pg::params(std::move(id), before_ms)});
  }
  auto settled = co_await store_.trip(std::move(statements));
  if (!settled) co_return fail(std::move(settled).error());
  co_return ok();
}

PgMessages::Op<std::vector<domain::Message>> PgMessages::page(std::string thread_id,
                                                              std::optional<std::string> before,
                                                              std::uint32_t limit) {
  co_await pieces_->settle();
  auto job = [thread_id = std::move(thread_id), before = std::move(before),
              limit](Client& c) -> Result<std::vector<domain::Message>> {
    static const std::string sql = fmt::format(
        "SELECT {} FROM messages WHERE thread_id=$1 AND ($2::text IS NULL OR id<$2)\nORDER BY id DESC LIMIT $3",
        MESSAGE_COLUMNS);
    return page_of(c.query_rows(sql, pg::params(thread_id, before, limit)));
  };
  co_return co_await store_.reading(std::move(job));
}

PgMessages::Op<std::vector<domain::Message>> PgMessages::window(std::string thread_id, std::string from,
                                                                std::optional<std::string> before,
                                                                std::uint32_t limit) {
  co_await pieces_->settle();
  auto job = [thread_id = std::move(thread_id), from = std::move(from), before = std::move(before),
              limit](Client& c) -> Result<std::vector<domain::Message>> {
    static const std::string sql = fmt::format(
        "SELECT {} FROM messages WHERE thread_id=$1 AND id>=$2\nAND ($3::text IS NULL OR id<$3)\n"
        "ORDER BY id DESC LIMIT $4",
        MESSAGE_COLUMNS);
    return page_of(c.query_rows(sql, pg::params(thread_id, from, before, limit)));
  };
  co_return co_await store_.reading(std::move(job));
}

PgMessages::Op<std::vector<domain::SearchHit>> PgMessages::search(std::string term,
                                                                  std::optional<std::string> thread_id,
                                                                  std::uint32_t limit) {
  co_await pieces_->settle();
  co_return co_await search_.find(std::move(term), std::move(thread_id), limit);
}

PgMessages::Op<void> PgMessages::stream_append(std::string message_id, std::string piece) {
  if (!piece.empty()) pieces_->add(async::loop_executor(co_await asio::this_coro::executor), message_id, piece);
  co_return ok();
}

bool PgMessages::append_behind(const std::string& message_id, std::string_view piece) {
  return pieces_->add_here(message_id, piece);
}

namespace {

// The statements of an answer's close. The pieces' own commits do not wait for durability; the close does, whatever
// the server's setting, so a close that returned is kept through a crash of the server. The lock comes first:
// every piece whose append began before is committed by then, and the merge, which takes its own snapshot after
// the lock, sees it; later appends wait and then find the answer closed.
const std::string close_lock =
    "SELECT set_config('synchronous_commit', 'on', true) FROM messages WHERE id=$1 FOR NO KEY UPDATE";
// The stored pieces, then the addition (the pieces still waiting and the tail).
// The notice ($5 when no text precedes it, else $6) follows a blank line, or stands alone.
const std::string close_merge =
    "WITH parts AS (\n"
    "DELETE FROM message_chunks WHERE message_id=$1 RETURNING seq, text),\n"
    "body AS (SELECT COALESCE(string_agg(p.text, '' ORDER BY p.seq), '') AS t FROM parts p)\n"
    "UPDATE messages SET delivery=$2, ending=$4,\n"
    "text = text || (SELECT t FROM body) || $3\n"
    "  || CASE WHEN text || (SELECT t FROM body) || $3 = '' THEN $5 ELSE $6 END\n"
    "WHERE id=$1 AND delivery='streaming'";
// The whole text given, in the place of every piece.
const std::string close_replace =
    "WITH parts AS (\n"
    "DELETE FROM message_chunks WHERE message_id=$1)\n"
    "UPDATE messages SET delivery=$2, ending=$4, text = $3\n"
    "WHERE id=$1 AND delivery='streaming'";

// The close's second statement, for its text: the pieces still waiting go in it, after the stored ones and before
// the tail; a whole text given takes the place of all of them (what the store holds may lack pieces a crash of it
// lost).
Client::Statement close_statement(const std::string& message_id, app::StreamEnd end, const std::string& waiting,
                                  std::optional<std::string> tail, const std::optional<std::string>& whole) {
  std::string addition = whole ? strip_nul(*whole) : strip_nul(waiting);
  const std::string notice = tail ? strip_nul(std::move(*tail)) : std::string();
  const char* delivery = end == app::StreamEnd::done ? "done" : "failed";
  if (whole) {
    addition += domain::notice_addition(!addition.empty(), notice);
    return {close_replace, pg::params(message_id, delivery, addition, std::string(app::stream_end_text(end)))};
  }
  return {close_merge, pg::params(message_id, delivery, addition, std::string(app::stream_end_text(end)),
                                  domain::notice_addition(false, notice), domain::notice_addition(true, notice))};
}

}  // namespace

PgMessages::Op<void> PgMessages::finish_stream(std::string message_id, app::StreamEnd end,
                                               std::optional<std::string> tail, std::optional<std::string> whole) {
  auto closed = co_await close(std::move(message_id), end, std::move(tail), std::move(whole), std::nullopt);
  if (!closed) co_return fail(std::move(closed).error());
  co_return ok();
}

PgMessages::Op<std::optional<domain::Thread>> PgMessages::close_with_thread(
    std::string message_id, app::StreamEnd end, std::optional<std::string> tail, std::optional<std::string> whole,
    std::string thread_id, app::ThreadAfter thread) {
  // Named first: g++ 12 mishandles an aggregate made inside a co_await expression.
  std::optional<ThreadChange> change = ThreadChange{std::move(thread_id), std::move(thread)};
  co_return co_await close(std::move(message_id), end, std::move(tail), std::move(whole), std::move(change));
}

PgMessages::Op<std::optional<domain::Thread>> PgMessages::close(std::string message_id, app::StreamEnd end,
                                                               std::optional<std::string> tail,
                                                               std::optional<std::string> whole,
                                                               std::optional<ThreadChange> thread) {
  std::string waiting = co_await pieces_->take(message_id);
  Client::Statement statement = close_statement(message_id, end, waiting, std::move(tail), whole);
  Result<std::optional<domain::Thread>> closed = std::optional<domain::Thread>{};
  if (!thread) {
    // Both statements in one round trip and one transaction.
    std::vector<Client::Statement> statements;
    statements.push_back({close_lock, pg::params(message_id)});
    statements.push_back(std::move(statement));
    auto trip = co_await store_.trip(std::move(statements));
    if (!trip) closed = fail(std::move(trip).error());
  } else {
    // The close's statements and the thread's update in one transaction: the thread's row locked first, then the
    // message's, the order every write that takes a thread's rows keeps (a delete of the thread takes its row, then
    // its messages').
    auto job = [id = message_id, statement = std::move(statement),
                thread = std::move(*thread)](Client& c) -> Result<std::optional<domain::Thread>> {
      pg::Transaction tx(c);
      (void)c.query_rows(pg_store::thread_lock, pg::params(thread.id));
      (void)c.query_rows(close_lock, pg::params(id));
      tx.execute(statement.sql, statement.values);
      auto touched = pg_store::touch_thread(c, thread.id, thread.after.state, thread.after.preview, thread.after.at_ms);
      tx.commit();
      return touched;
    };
    closed = co_await store_.run(std::move(job));
  }
  if (!closed) pieces_->restore(message_id, std::move(waiting));
  co_return closed;
}

PgMessages::Op<void> PgMessages::set_turn(std::string message_id, domain::Turn turn) {
  auto job = [id = std::move(message_id), turn = std::move(turn)](Client& c) -> Result<void> {
    const auto& u = turn.usage;
    std::optional<std::int64_t> pct;
    if (turn.context_pct) pct = static_cast<std::int64_t>(*turn.context_pct);
    c.execute(
        "UPDATE messages SET elapsed_ms=$2, context_tokens=$3, context_pct=$4,\n"
        "tokens_in=$5, tokens_cached=$6, tokens_out=$7, cost_micros=$8, tool_turns=$9\n"
        "WHERE id=$1",
        pg::params(id, turn.elapsed_ms, turn.context_tokens, pct, u ? std::optional(u->input) : std::nullopt,
                   u ? std::optional(u->cached) : std::nullopt, u ? std::optional(u->output) : std::nullopt,
                   u ? u->cost_micros : std::nullopt, u ? u->tool_turns : std::nullopt));
    return ok();
  };
  co_return co_await store_.run(std::move(job));
}

PgMessages::Op<std::vector<domain::TurnRecord>> PgMessages::turns_since(std::int64_t since_ms) {
  auto job = [since_ms](Client& c) -> Result<std::vector<domain::TurnRecord>> {
    static const std::string sql = fmt::format(
        "SELECT m.thread_id, t.title, m.id, m.created_at_ms, m.delivery, m.elapsed_ms,\n"
        "m.context_tokens, m.context_pct,\n"
        "m.tokens_in, m.tokens_cached, m.tokens_out, m.cost_micros, m.tool_turns,\n"
        "COALESCE(u.text, '')\n"
        "FROM messages m JOIN threads t ON t.id = m.thread_id\n"
        "LEFT JOIN LATERAL (\n"
        "SELECT x.text FROM messages x\n"
        "WHERE x.thread_id = m.thread_id AND x.author = 'user' AND x.id < m.id\n"
        "ORDER BY x.id DESC LIMIT 1) u ON true\n"
        "WHERE m.author = 'agent' AND m.elapsed_ms IS NOT NULL\n"
        "AND m.delivery <> 'streaming'\n"
        "AND m.created_at_ms + m.elapsed_ms >= $1\n"
        "ORDER BY m.created_at_ms DESC LIMIT {}",
        pg_messages::max_turn_records);
    auto rows = c.query_rows(sql, pg::params(since_ms));
    std::vector<domain::TurnRecord> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(turn_record_of(row));
    return out;
  };
  co_return co_await store_.reading(std::move(job));
}

}  // namespace tavrel::adapters
