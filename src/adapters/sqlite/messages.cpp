#include "adapters/sqlite/messages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include <boost/asio/this_coro.hpp>

#include "domain/chat/notice.hpp"

namespace tavrel::adapters {
namespace asio = boost::asio;
namespace sqlite_store {

std::string_view author_text(domain::Author author) {
  switch (author) {
    case domain::Author::user: return "user";
    case domain::Author::system: return "system";
    case domain::Author::agent: break;
  }
  return "agent";
}

std::string_view delivery_text(domain::Delivery delivery) {
  switch (delivery) {
    case domain::Delivery::streaming: return "streaming";
    case domain::Delivery::failed: return "failed";
    case domain::Delivery::done: break;
  }
  return "done";
}

}  // namespace sqlite_store

namespace {

using sqlite::Db;
using sqlite_store::author_text;
using sqlite_store::delivery_text;
using sqlite::Stmt;

constexpr std::string_view message_columns =
    "id, thread_id, author, text, delivery, created_at_ms, attachments, elapsed_ms, context_tokens, context_pct, "
    "tokens_in, tokens_cached, tokens_out, cost_micros, tool_turns";

domain::Author author_from_text(std::string_view text) {
  if (text == "user") return domain::Author::user;
  if (text == "system") return domain::Author::system;
  return domain::Author::agent;
}

domain::Delivery delivery_from_text(std::string_view text) {
  if (text == "streaming") return domain::Delivery::streaming;
  if (text == "failed") return domain::Delivery::failed;
  return domain::Delivery::done;
}

std::optional<std::uint8_t> read_pct(const Stmt& row, int column) {
  auto value = row.loose_int64(column);
  if (!value || *value < 0 || *value > std::numeric_limits<std::uint8_t>::max()) return std::nullopt;
  return static_cast<std::uint8_t>(*value);
}

// The five token columns from `first` on: absent when the input count is NULL or unreadable.
std::optional<domain::Usage> read_usage(const Stmt& row, int first) {
  auto input = row.loose_int64(first);
  if (!input) return std::nullopt;
  domain::Usage usage;
  usage.input = *input;
  usage.cached = row.loose_int64(first + 1).value_or(0);
  usage.output = row.loose_int64(first + 2).value_or(0);
  usage.cost_micros = row.loose_int64(first + 3);
  usage.tool_turns = row.loose_int64(first + 4);
  return usage;
}

Result<domain::Message> message_from_row(const Stmt& row) {
  auto attachments = row.text(6);
  if (!attachments) return fail(std::move(attachments).error());
  auto id = row.text(0);
  if (!id) return fail(std::move(id).error());
  auto thread_id = row.text(1);
  if (!thread_id) return fail(std::move(thread_id).error());
  auto author = row.text(2);
  if (!author) return fail(std::move(author).error());
  auto text = row.text(3);
  if (!text) return fail(std::move(text).error());
  auto delivery = row.text(4);
  if (!delivery) return fail(std::move(delivery).error());
  auto created = row.int64(5);
  if (!created) return fail(std::move(created).error());
  auto elapsed = row.opt_int64(7);
  if (!elapsed) return fail(std::move(elapsed).error());

  domain::Message m;
  m.id = std::move(*id);
  m.thread_id = std::move(*thread_id);
  m.author = author_from_text(*author);
  m.text = std::move(*text);
  m.delivery = delivery_from_text(*delivery);
  m.created_at_ms = *created;
  m.attachments = sqlite_store::id_list_from_text(*attachments);
  if (*elapsed) {
    domain::Turn turn;
    turn.elapsed_ms = **elapsed;
    turn.context_tokens = row.loose_int64(8);
    turn.context_pct = read_pct(row, 9);
    turn.usage = read_usage(row, 10);
    m.turn = std::move(turn);
  }
  return m;
}

// The pieces written so far for a streaming answer, joined in their order.
Result<std::string> stored_pieces(Db& db, const std::string& message_id) {
  auto q = db.prepare("SELECT text FROM message_pieces WHERE message_id=?1 ORDER BY seq");
  if (!q) return fail(std::move(q).error());
  q->bind(1, message_id);
  auto texts = q->rows([](const Stmt& row) { return row.text(0); });
  if (!texts) return fail(std::move(texts).error());
  std::string joined;
  for (const std::string& text : *texts) joined += text;
  return joined;
}

// Reads every row, then turns the newest-first rows into oldest first. A streaming answer's text is what its row
// holds followed by the pieces written since.
Result<std::vector<domain::Message>> read_page(Db& db, Stmt& q) {
  auto out = q.rows(message_from_row);
  if (!out) return out;
  std::reverse(out->begin(), out->end());
  for (domain::Message& m : *out) {
    if (m.delivery != domain::Delivery::streaming) continue;
    auto pieces = stored_pieces(db, m.id);
    if (!pieces) return fail(std::move(pieces).error());
    m.text += *pieces;
  }
  return out;
}

Result<domain::TurnRecord> turn_record_from_row(const Stmt& row) {
  auto thread_id = row.text(0);
  if (!thread_id) return fail(std::move(thread_id).error());
  auto title = row.text(1);
  if (!title) return fail(std::move(title).error());
  auto id = row.text(2);
  if (!id) return fail(std::move(id).error());
  auto created = row.int64(3);
  if (!created) return fail(std::move(created).error());
  auto delivery = row.text(4);
  if (!delivery) return fail(std::move(delivery).error());
  auto elapsed = row.int64(5);
  if (!elapsed) return fail(std::move(elapsed).error());
  auto prompt = row.text(13);
  if (!prompt) return fail(std::move(prompt).error());
  return domain::TurnRecord{
      .thread_id = std::move(*thread_id),
      .thread_title = std::move(*title),
      .message_id = std::move(*id),
      .ended_at_ms = *created + *elapsed,
      .elapsed_ms = *elapsed,
      .ok = *delivery == "done",
      .context_tokens = row.loose_int64(6),
      .context_pct = read_pct(row, 7),
      .usage = read_usage(row, 8),
      .prompt = std::move(*prompt),
  };
}

}  // namespace

SqliteMessages::SqliteMessages(SqliteStore store, std::chrono::milliseconds piece_spacing,
                               std::chrono::milliseconds search_time_limit, sqlite_messages::SearchHooks search_hooks)
    : store_(std::move(store)),
      search_(store_, search_time_limit, std::move(search_hooks)),
      pieces_(std::make_shared<async::PendingPieces>(
          [store = store_](async::PendingPieces::Batch batch) -> asio::awaitable<Result<void>> {
            // Every answer with pieces waiting, in one transaction: a row each, only while the answer streams.
            auto job = [batch = std::move(batch)](Db& db) -> Result<void> {
              constexpr std::string_view sql =
                  "INSERT INTO message_pieces (message_id, text) SELECT ?1, ?2 "
                  "WHERE EXISTS (SELECT 1 FROM messages WHERE id=?1 AND delivery='streaming')";
              if (batch.size() == 1) return db.execute(sql, batch.front().first, batch.front().second);
              auto tx = sqlite::Transaction::begin(db);
              if (!tx) return fail(std::move(tx).error());
              for (const auto& [id, text] : batch) TAVREL_TRY(db.execute(sql, id, text));
              return tx->commit();
            };
            co_return co_await store.blocking(std::move(job));
          },
          piece_spacing)) {}

SqliteMessages::Op<void> SqliteMessages::append(domain::Message m) {
  auto job = [m = std::move(m)](Db& db) -> Result<void> {
    // The row and its count in the thread go in together or not at all.
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return fail(std::move(tx).error());
    TAVREL_TRY(
        db.execute("INSERT INTO messages (id,thread_id,author,text,delivery,created_at_ms,attachments) "
                   "VALUES (?1,?2,?3,?4,?5,?6,?7)",
                   m.id, m.thread_id, author_text(m.author), m.text, delivery_text(m.delivery), m.created_at_ms,
                   sqlite_store::id_list_text(m.attachments)));
    TAVREL_TRY(db.execute("UPDATE threads SET message_count=message_count+1 WHERE id=?1", m.thread_id));
    return tx->commit();
  };
  co_return co_await store_.blocking(std::move(job));
}

SqliteMessages::Op<std::optional<domain::Thread>> SqliteMessages::open_turn(app::TurnOpening o) {
  auto job = [o = std::move(o)](Db& db) -> Result<std::optional<domain::Thread>> {
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return fail(std::move(tx).error());
    const std::string& thread_id = o.user.thread_id;
    if (o.new_thread) TAVREL_TRY(sqlite_store::insert_thread(db, *o.new_thread));
    TAVREL_TRY(db.execute("UPDATE threads SET state='running', preview=?2, updated_at_ms=?3, "
                          "session_key=CASE WHEN ?4 THEN NULL ELSE session_key END WHERE id=?1",
                          thread_id, o.preview, o.at_ms, o.new_session));
    if (db.changes() == 0) return std::optional<domain::Thread>{};
    for (const domain::Message* m : {&o.user, &o.agent}) {
      TAVREL_TRY(
          db.execute("INSERT INTO messages (id,thread_id,author,text,delivery,created_at_ms,attachments) "
                     "VALUES (?1,?2,?3,?4,?5,?6,?7)",
                     m->id, m->thread_id, author_text(m->author), m->text, delivery_text(m->delivery),
                     m->created_at_ms, sqlite_store::id_list_text(m->attachments)));
    }
    TAVREL_TRY(db.execute(
        "UPDATE threads SET message_count=(SELECT COUNT(*) FROM messages WHERE thread_id=?1) WHERE id=?1",
        thread_id));
    if (o.client_id) {
      TAVREL_TRY(db.execute(
          "UPDATE client_sends SET thread_id=?2, user_message_id=?3, agent_message_id=?4 WHERE client_id=?1",
          *o.client_id, thread_id, o.user.id, o.agent.id));
    }
    static const std::string select = fmt::format("SELECT {} FROM threads WHERE id=?1", sqlite_store::THREAD_COLUMNS);
    auto q = db.prepare(select);
    if (!q) return fail(std::move(q).error());
    q->bind(1, thread_id);
    auto row = q->step();
    if (!row) return fail(std::move(row).error());
    if (!*row) return std::optional<domain::Thread>{};
    auto thread = sqlite_store::thread_from_row(*q);
    if (!thread) return fail(std::move(thread).error());
    TAVREL_TRY(tx->commit());
    return std::optional<domain::Thread>{std::move(*thread)};
  };
  co_return co_await store_.blocking(std::move(job));
}

SqliteMessages::Op<std::vector<std::string>> SqliteMessages::threads_streaming() {
  auto job = [](Db& db) -> Result<std::vector<std::string>> {
    auto q = db.prepare("SELECT DISTINCT thread_id FROM messages WHERE delivery='streaming' ORDER BY thread_id");
    if (!q) return fail(std::move(q).error());
    return q->rows([](const Stmt& row) { return row.text(0); });
  };
  co_return co_await store_.reading(std::move(job));
}

SqliteMessages::Op<std::vector<std::string>> SqliteMessages::threads_cut(std::int64_t since_ms) {
  auto job = [since_ms](Db& db) -> Result<std::vector<std::string>> {
    auto q = db.prepare(
        "SELECT m.thread_id FROM messages m WHERE m.ending='cut' AND m.author='agent' AND m.created_at_ms>=?1 "
        "AND NOT EXISTS "
        "(SELECT 1 FROM messages n WHERE n.thread_id=m.thread_id AND n.author='agent' AND n.id>m.id) "
        "ORDER BY m.thread_id");
    if (!q) return fail(std::move(q).error());
    q->bind(1, since_ms);
    return q->rows([](const Stmt& row) { return row.text(0); });
  };
  co_return co_await store_.reading(std::move(job));
}

SqliteMessages::Op<void> SqliteMessages::settle_cuts(std::vector<std::string> thread_ids, std::int64_t before_ms) {
  if (thread_ids.empty()) co_return ok();
  auto job = [ids = std::move(thread_ids), before_ms](Db& db) -> Result<void> {
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return fail(std::move(tx).error());
    for (const auto& id : ids)
      TAVREL_TRY(db.execute("UPDATE messages SET ending='cut_handled' WHERE thread_id=?1 AND ending='cut' "
                            "AND created_at_ms<?2",
                            id, before_ms));
    return tx->commit();
  };
  co_return co_await store_.blocking(std::move(job));
}

SqliteMessages::Op<std::vector<domain::Message>> SqliteMessages::page(std::string thread_id,
                                                                      std::optional<std::string> before,
                                                                      std::uint32_t limit) {
  co_await pieces_->settle();
  auto job = [thread_id = std::move(thread_id), before = std::move(before),
              limit](Db& db) -> Result<std::vector<domain::Message>> {
    static const std::string newest =
        fmt::format("SELECT {} FROM messages WHERE thread_id=?1 ORDER BY id DESC LIMIT ?2", message_columns);
    static const std::string older =
        fmt::format("SELECT {} FROM messages WHERE thread_id=?1 AND id<?2 ORDER BY id DESC LIMIT ?3", message_columns);
    auto q = db.prepare(before ? older : newest);
    if (!q) return fail(std::move(q).error());
    q->bind(1, thread_id);
    if (before)
      q->bind(2, *before).bind(3, limit);
    else
      q->bind(2, limit);
    return read_page(db, *q);
  };
  co_return co_await store_.reading(std::move(job));
}

SqliteMessages::Op<std::vector<domain::Message>> SqliteMessages::window(std::string thread_id, std::string from,
                                                                        std::optional<std::string> before,
                                                                        std::uint32_t limit) {
  co_await pieces_->settle();
  auto job = [thread_id = std::move(thread_id), from = std::move(from), before = std::move(before),
              limit](Db& db) -> Result<std::vector<domain::Message>> {
    static const std::string sql = fmt::format(
        "SELECT {} FROM messages WHERE thread_id=?1 AND id>=?2 AND (?3 IS NULL OR id<?3) ORDER BY id DESC LIMIT ?4",
        message_columns);
    auto q = db.prepare(sql);
    if (!q) return fail(std::move(q).error());
    q->bind(1, thread_id).bind(2, from).bind(3, before).bind(4, limit);
    return read_page(db, *q);
  };
  co_return co_await store_.reading(std::move(job));
}

SqliteMessages::Op<std::vector<domain::SearchHit>> SqliteMessages::search(std::string term,
                                                                          std::optional<std::string> thread_id,
                                                                          std::uint32_t limit) {
  co_await pieces_->settle();
  co_return co_await search_.find(std::move(term), std::move(thread_id), limit);
}

SqliteMessages::Op<void> SqliteMessages::stream_append(std::string message_id, std::string piece) {
  if (!piece.empty()) pieces_->add(async::loop_executor(co_await asio::this_coro::executor), message_id, piece);
  co_return ok();
}

bool SqliteMessages::append_behind(const std::string& message_id, std::string_view piece) {
  return pieces_->add_here(message_id, piece);
}

SqliteMessages::Op<void> SqliteMessages::finish_stream(std::string message_id, app::StreamEnd end,
                                                       std::optional<std::string> tail,
                                                       std::optional<std::string> whole) {
  auto closed = co_await close(std::move(message_id), end, std::move(tail), std::move(whole), std::nullopt);
  if (!closed) co_return fail(std::move(closed).error());
  co_return ok();
}

SqliteMessages::Op<std::optional<domain::Thread>> SqliteMessages::close_with_thread(
    std::string message_id, app::StreamEnd end, std::optional<std::string> tail, std::optional<std::string> whole,
    std::string thread_id, app::ThreadAfter thread) {
  // Named first: g++ 12 mishandles an aggregate made inside a co_await expression.
  std::optional<ThreadChange> change = ThreadChange{std::move(thread_id), std::move(thread)};
  co_return co_await close(std::move(message_id), end, std::move(tail), std::move(whole), std::move(change));
}

SqliteMessages::Op<std::optional<domain::Thread>> SqliteMessages::close(std::string message_id, app::StreamEnd end,
                                                                       std::optional<std::string> tail,
                                                                       std::optional<std::string> whole,
                                                                       std::optional<ThreadChange> thread) {
  // The pieces still waiting go in the same statement, before the tail.
  std::string waiting = co_await pieces_->take(message_id);
  std::string addition = whole ? std::string() : waiting;
  const std::string notice = tail.value_or("");
  // The pieces written so far are folded into the text (or the whole text given takes their place), then let go,
  // and the thread takes its new state, all in one transaction. The notice follows a blank line, or stands alone
  // when no text precedes it.
  auto job = [id = message_id, end, addition = std::move(addition), whole = std::move(whole), notice,
              thread = std::move(thread)](Db& db) -> Result<std::optional<domain::Thread>> {
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return fail(std::move(tx).error());
    if (whole) {
      TAVREL_TRY(db.execute(
          "UPDATE messages SET delivery=?2, ending=?4, text = ?3 WHERE id=?1 AND delivery='streaming'", id,
          end == app::StreamEnd::done ? "done" : "failed", *whole + domain::notice_addition(!whole->empty(), notice),
          app::stream_end_text(end)));
    } else {
      auto stored = stored_pieces(db, id);
      if (!stored) return fail(std::move(stored).error());
      TAVREL_TRY(db.execute(
          "UPDATE messages SET delivery=?2, ending=?4, "
          "text = text || ?3 || CASE WHEN text || ?3 = '' THEN ?5 ELSE ?6 END WHERE id=?1 AND delivery='streaming'",
          id, end == app::StreamEnd::done ? "done" : "failed", *stored + addition, app::stream_end_text(end),
          domain::notice_addition(false, notice), domain::notice_addition(true, notice)));
    }
    TAVREL_TRY(db.execute("DELETE FROM message_pieces WHERE message_id=?1", id));
    std::optional<domain::Thread> touched;
    if (thread) {
      auto after = sqlite_store::touch_thread(db, thread->id, thread->after.state, thread->after.preview,
                                              thread->after.at_ms);
      if (!after) return fail(std::move(after).error());
      touched = std::move(*after);
    }
    TAVREL_TRY(tx->commit());
    return touched;
  };
  auto r = co_await store_.blocking(std::move(job));
  if (!r) pieces_->restore(message_id, std::move(waiting));
  co_return r;
}

SqliteMessages::Op<void> SqliteMessages::set_turn(std::string message_id, domain::Turn turn) {
  auto job = [id = std::move(message_id), turn = std::move(turn)](Db& db) {
    const auto& u = turn.usage;
    std::optional<std::int64_t> pct;
    if (turn.context_pct) pct = static_cast<std::int64_t>(*turn.context_pct);
    return db.execute(
        "UPDATE messages SET elapsed_ms=?2, context_tokens=?3, context_pct=?4, tokens_in=?5, tokens_cached=?6, "
        "tokens_out=?7, cost_micros=?8, tool_turns=?9 WHERE id=?1",
        id, turn.elapsed_ms, turn.context_tokens, pct, u ? std::optional(u->input) : std::nullopt,
        u ? std::optional(u->cached) : std::nullopt, u ? std::optional(u->output) : std::nullopt,
        u ? u->cost_micros : std::nullopt, u ? u->tool_turns : std::nullopt);
  };
  co_return co_await store_.blocking(std::move(job));
}

SqliteMessages::Op<std::vector<domain::TurnRecord>> SqliteMessages::turns_since(std::int64_t since_ms) {
  auto job = [since_ms](Db& db) -> Result<std::vector<domain::TurnRecord>> {
    static const std::string sql = fmt::format(
        "SELECT m.thread_id, t.title, m.id, m.created_at_ms, m.delivery, m.elapsed_ms, m.context_tokens, "
        "m.context_pct, m.tokens_in, m.tokens_cached, m.tokens_out, m.cost_micros, m.tool_turns, "
        "COALESCE((SELECT u.text FROM messages u WHERE u.thread_id = m.thread_id AND u.author = 'user' "
        "AND u.id < m.id ORDER BY u.id DESC LIMIT 1), '') "
        "FROM messages m JOIN threads t ON t.id = m.thread_id "
        "WHERE m.author = 'agent' AND m.elapsed_ms IS NOT NULL AND m.delivery <> 'streaming' "
        "AND m.created_at_ms + m.elapsed_ms >= ?1 ORDER BY m.created_at_ms DESC LIMIT {}",
        sqlite_messages::max_turn_records);
    auto q = db.prepare(sql);
    if (!q) return fail(std::move(q).error());
    q->bind(1, since_ms);
    return q->rows(turn_record_from_row);
  };
  co_return co_await store_.reading(std::move(job));
}

}  // namespace tavrel::adapters
