#include "adapters/sqlite/queue.hpp"

namespace tavrel::adapters {
namespace {

using sqlite::Db;
using sqlite::Stmt;

Result<std::vector<domain::Queued>> read_queue(Db& db, const std::string& thread_id) {
  auto q = db.prepare(
      "SELECT id, thread_id, text, attachments, client_id, created_at_ms FROM queued WHERE thread_id=?1 ORDER BY id");
  if (!q) return fail(std::move(q).error());
  q->bind(1, thread_id);
  return q->rows([](const Stmt& row) -> Result<domain::Queued> {
    auto id = row.text(0);
    if (!id) return fail(std::move(id).error());
    auto tid = row.text(1);
    if (!tid) return fail(std::move(tid).error());
    auto text = row.text(2);
    if (!text) return fail(std::move(text).error());
    auto attachments = row.text(3);
    if (!attachments) return fail(std::move(attachments).error());
    auto client_id = row.opt_text(4);
    if (!client_id) return fail(std::move(client_id).error());
    auto created = row.int64(5);
    if (!created) return fail(std::move(created).error());
    return domain::Queued{
        .id = std::move(*id),
        .thread_id = std::move(*tid),
        .text = std::move(*text),
        .attachments = sqlite_store::id_list_from_text(*attachments),
        .client_id = std::move(*client_id),
        .created_at_ms = *created,
    };
  });
}

}  // namespace

SqliteQueue::Op<void> SqliteQueue::push(domain::Queued item) {
  auto job = [item = std::move(item)](Db& db) {
    return db.execute(
        "INSERT INTO queued (id,thread_id,text,attachments,client_id,created_at_ms) VALUES (?1,?2,?3,?4,?5,?6)",
        item.id, item.thread_id, item.text, sqlite_store::id_list_text(item.attachments), item.client_id,
        item.created_at_ms);
  };
  co_return co_await store_.blocking(std::move(job));
}

SqliteQueue::Op<std::vector<domain::Queued>> SqliteQueue::list(std::string thread_id) {
  auto job = [thread_id = std::move(thread_id)](Db& db) { return read_queue(db, thread_id); };
  co_return co_await store_.reading(std::move(job));
}

SqliteQueue::Op<bool> SqliteQueue::remove(std::string thread_id, std::string item_id) {
  auto job = [thread_id = std::move(thread_id), item_id = std::move(item_id)](Db& db) -> Result<bool> {
    TAVREL_TRY(db.execute("DELETE FROM queued WHERE thread_id=?1 AND id=?2", thread_id, item_id));
    return db.changes() > 0;
  };
  co_return co_await store_.blocking(std::move(job));
}

SqliteQueue::Op<std::vector<domain::Queued>> SqliteQueue::drain(std::string thread_id) {
  auto job = [thread_id = std::move(thread_id)](Db& db) -> Result<std::vector<domain::Queued>> {
    // Read and delete in one transaction: exactly the items read are the rows removed, even when
    // another process writes to the file.
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return fail(std::move(tx).error());
    auto items = read_queue(db, thread_id);
    if (!items) return items;
    TAVREL_TRY(db.execute("DELETE FROM queued WHERE thread_id=?1", thread_id));
    TAVREL_TRY(tx->commit());
    return items;
  };
  co_return co_await store_.blocking(std::move(job));
}

SqliteQueue::Op<std::vector<std::string>> SqliteQueue::threads_with_queue() {
  auto job = [](Db& db) -> Result<std::vector<std::string>> {
    auto q = db.prepare("SELECT DISTINCT thread_id FROM queued");
    if (!q) return fail(std::move(q).error());
    return q->rows([](const Stmt& row) { return row.text(0); });
  };
  co_return co_await store_.reading(std::move(job));
}

SqliteQueue::Op<std::optional<domain::ClientSend>> SqliteQueue::claim_client_send(std::string client_id,
                                                                                  std::int64_t now_ms) {
  auto job = [client_id = std::move(client_id), now_ms](Db& db) -> Result<std::optional<domain::ClientSend>> {
    TAVREL_TRY(db.execute("DELETE FROM client_sends WHERE at_ms < ?1", now_ms - client_send_ttl_ms));
    auto q = db.prepare("SELECT thread_id, user_message_id, agent_message_id FROM client_sends WHERE client_id=?1");
    if (!q) return fail(std::move(q).error());
    q->bind(1, client_id);
    auto row = q->step();
    if (!row) return fail(std::move(row).error());
    if (*row) {
      auto thread_id = q->opt_text(0);
      if (!thread_id) return fail(std::move(thread_id).error());
      auto user_id = q->opt_text(1);
      if (!user_id) return fail(std::move(user_id).error());
      auto agent_id = q->opt_text(2);
      if (!agent_id) return fail(std::move(agent_id).error());
      return std::optional<domain::ClientSend>{
          domain::ClientSend{std::move(*thread_id), std::move(*user_id), std::move(*agent_id)}};
    }
    TAVREL_TRY(db.execute("INSERT INTO client_sends (client_id, at_ms) VALUES (?1, ?2)", client_id, now_ms));
    return std::optional<domain::ClientSend>{};
  };
  co_return co_await store_.blocking(std::move(job));
}

SqliteQueue::Op<void> SqliteQueue::record_client_send(std::string client_id, domain::ClientSend sent) {
  auto job = [client_id = std::move(client_id), sent = std::move(sent)](Db& db) {
    return db.execute(
        "UPDATE client_sends SET thread_id=?2, user_message_id=?3, agent_message_id=?4 WHERE client_id=?1", client_id,
        sent.thread_id, sent.user_message_id, sent.agent_message_id);
  };
  co_return co_await store_.blocking(std::move(job));
}

SqliteQueue::Op<void> SqliteQueue::forget_client_send(std::string client_id) {
  auto job = [client_id = std::move(client_id)](Db& db) {
    return db.execute("DELETE FROM client_sends WHERE client_id=?1", client_id);
  };
  co_return co_await store_.blocking(std::move(job));
}

}  // namespace tavrel::adapters
