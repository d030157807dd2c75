#include "adapters/postgres/queue.hpp"

#include <algorithm>

namespace tavrel::adapters {
namespace {

using pg::Client;

constexpr std::string_view queued_columns = "id, thread_id, text, attachments::text, client_id, created_at_ms";

std::vector<domain::Queued> queued_of(const pqxx::result& rows) {
  std::vector<domain::Queued> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    out.push_back(domain::Queued{
        .id = pg::text_at(row, 0),
        .thread_id = pg::text_at(row, 1),
        .text = pg::text_at(row, 2),
        .attachments = pg_store::id_list_from_text(pg::text_at(row, 3)),
        .client_id = pg::opt_text_at(row, 4),
        .created_at_ms = pg::int_at(row, 5),
    });
  }
  return out;
}

}  // namespace

PgQueue::Op<void> PgQueue::push(domain::Queued item) {
  auto job = [item = std::move(item)](Client& c) -> Result<void> {
    c.execute(
        "INSERT INTO queued (id,thread_id,text,attachments,client_id,created_at_ms)\n"
        "VALUES ($1,$2,$3,$4::text::jsonb,$5,$6)",
        pg::params(item.id, item.thread_id, pg_store::strip_nul(item.text), pg_store::id_list_text(item.attachments),
                   item.client_id, item.created_at_ms));
    return ok();
  };
  co_return co_await store_.run(std::move(job));
}

PgQueue::Op<std::vector<domain::Queued>> PgQueue::list(std::string thread_id) {
  auto job = [thread_id = std::move(thread_id)](Client& c) -> Result<std::vector<domain::Queued>> {
    static const std::string sql =
        "SELECT " + std::string(queued_columns) + " FROM queued WHERE thread_id=$1 ORDER BY id";
    return queued_of(c.query_rows(sql, pg::params(thread_id)));
  };
  co_return co_await store_.reading(std::move(job));
}

PgQueue::Op<bool> PgQueue::remove(std::string thread_id, std::string item_id) {
  auto job = [thread_id = std::move(thread_id), item_id = std::move(item_id)](Client& c) -> Result<bool> {
    return c.execute("DELETE FROM queued WHERE thread_id=$1 AND id=$2", pg::params(thread_id, item_id)) > 0;
  };
  co_return co_await store_.run(std::move(job));
}

PgQueue::Op<std::vector<domain::Queued>> PgQueue::drain(std::string thread_id) {
  auto job = [thread_id = std::move(thread_id)](Client& c) -> Result<std::vector<domain::Queued>> {
    // Taking and deleting is one statement, so each item is drained by one caller only. The thread's row is
    // locked first, as a delete of the thread takes it before its queue's rows.
    static const std::string sql = "DELETE FROM queued WHERE thread_id=$1 RETURNING " + std::string(queued_columns);
    pg::Transaction tx(c);
    (void)c.query_rows(pg_store::thread_lock, pg::params(thread_id));
    auto items = queued_of(c.query_rows(sql, pg::params(thread_id)));
    tx.commit();
    std::stable_sort(items.begin(), items.end(),
                     [](const domain::Queued& a, const domain::Queued& b) { return a.id < b.id; });
    return items;
  };
  co_return co_await store_.run(std::move(job));
}

PgQueue::Op<std::vector<std::string>> PgQueue::threads_with_queue() {
  auto job = [](Client& c) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const auto& row : c.query_rows("SELECT DISTINCT thread_id FROM queued")) out.push_back(pg::text_at(row, 0));
    return out;
  };
  co_return co_await store_.reading(std::move(job));
}

PgQueue::Op<std::optional<domain::ClientSend>> PgQueue::claim_client_send(std::string client_id,
                                                                          std::int64_t now_ms) {
  auto job = [client_id = std::move(client_id), now_ms](Client& c) -> Result<std::optional<domain::ClientSend>> {
    c.execute("DELETE FROM client_sends WHERE at_ms < $1", pg::params(now_ms - client_send_ttl_ms));
    // The key orders concurrent claims of one id: one inserts, the others read its row.
    const auto inserted = c.execute(
        "INSERT INTO client_sends (client_id, at_ms) VALUES ($1, $2)\nON CONFLICT (client_id) DO NOTHING",
        pg::params(client_id, now_ms));
    if (inserted > 0) return std::optional<domain::ClientSend>{};
    auto row = c.query_one("SELECT thread_id, user_message_id, agent_message_id\nFROM client_sends WHERE client_id=$1",
                           pg::params(client_id));
    return std::optional<domain::ClientSend>{
        domain::ClientSend{pg::opt_text_at(row, 0), pg::opt_text_at(row, 1), pg::opt_text_at(row, 2)}};
  };
  co_return co_await store_.run(std::move(job));
}

PgQueue::Op<void> PgQueue::record_client_send(std::string client_id, domain::ClientSend sent) {
  auto job = [client_id = std::move(client_id), sent = std::move(sent)](Client& c) -> Result<void> {
    c.execute("UPDATE client_sends SET thread_id=$2, user_message_id=$3, agent_message_id=$4\nWHERE client_id=$1",
              pg::params(client_id, sent.thread_id, sent.user_message_id, sent.agent_message_id));
    return ok();
  };
  co_return co_await store_.run(std::move(job));
}

PgQueue::Op<void> PgQueue::forget_client_send(std::string client_id) {
  auto job = [client_id = std::move(client_id)](Client& c) -> Result<void> {
    c.execute("DELETE FROM client_sends WHERE client_id=$1", pg::params(client_id));
    return ok();
  };
  co_return co_await store_.run(std::move(job));
}

}  // namespace tavrel::adapters
