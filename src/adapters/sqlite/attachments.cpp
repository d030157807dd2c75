#include "adapters/sqlite/attachments.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace tavrel::adapters {
namespace {

using sqlite::Db;
using sqlite::Stmt;

// Reads id, file_name, stored_name, content_type, size_bytes from `first` on.
Result<domain::Attachment> attachment_from_row(const Stmt& row, int first) {
  auto id = row.text(first);
  if (!id) return fail(std::move(id).error());
  auto file_name = row.text(first + 1);
  if (!file_name) return fail(std::move(file_name).error());
  auto stored_name = row.text(first + 2);
  if (!stored_name) return fail(std::move(stored_name).error());
  auto content_type = row.text(first + 3);
  if (!content_type) return fail(std::move(content_type).error());
  auto size = row.int64(first + 4);
  if (!size) return fail(std::move(size).error());
  return domain::Attachment{
      .id = std::move(*id),
      .file_name = std::move(*file_name),
      .stored_name = std::move(*stored_name),
      .content_type = std::move(*content_type),
      .size_bytes = static_cast<std::uint64_t>(*size),
  };
}

}  // namespace

SqliteAttachments::Op<void> SqliteAttachments::insert(std::string thread_id, domain::Attachment a) {
  auto job = [thread_id = std::move(thread_id), a = std::move(a)](Db& db) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    auto size = static_cast<std::int64_t>(std::min(a.size_bytes, max));
    return db.execute(
        "INSERT INTO attachments (id,thread_id,file_name,stored_name,content_type,size_bytes) "
        "VALUES (?1,?2,?3,?4,?5,?6)",
        a.id, thread_id, a.file_name, a.stored_name, a.content_type, size);
  };
  co_return co_await store_.blocking(std::move(job));
}

SqliteAttachments::Op<domain::Attachment> SqliteAttachments::insert_keyed(std::string thread_id, domain::Attachment a,
                                                                         std::string upload_key) {
  auto job = [thread_id = std::move(thread_id), a = std::move(a),
              key = std::move(upload_key)](Db& db) -> Result<domain::Attachment> {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    auto size = static_cast<std::int64_t>(std::min(a.size_bytes, max));
    // The key's unique index keeps an earlier claim's row; the row the key has then is the answer.
    TAVREL_TRY(db.execute(
        "INSERT INTO attachments (id,thread_id,file_name,stored_name,content_type,size_bytes,upload_key) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7) ON CONFLICT (upload_key) WHERE upload_key IS NOT NULL DO NOTHING",
        a.id, thread_id, a.file_name, a.stored_name, a.content_type, size, key));
    if (db.changes() == 1) return a;
    auto q = db.prepare("SELECT id,file_name,stored_name,content_type,size_bytes FROM attachments WHERE upload_key=?1");
    if (!q) return fail(std::move(q).error());
    q->bind(1, key);
    auto rows = q->rows([](const Stmt& row) { return attachment_from_row(row, 0); });
    if (!rows) return fail(std::move(rows).error());
    if (rows->empty()) return fail(Error::internal("upload key row vanished"));
    return std::move(rows->front());
  };
  co_return co_await store_.blocking(std::move(job));
}

SqliteAttachments::Op<std::optional<domain::Attachment>> SqliteAttachments::by_upload_key(std::string upload_key) {
  auto job = [key = std::move(upload_key)](Db& db) -> Result<std::optional<domain::Attachment>> {
    auto q = db.prepare("SELECT id,file_name,stored_name,content_type,size_bytes FROM attachments WHERE upload_key=?1");
    if (!q) return fail(std::move(q).error());
    q->bind(1, key);
    auto rows = q->rows([](const Stmt& row) { return attachment_from_row(row, 0); });
    if (!rows) return fail(std::move(rows).error());
    if (rows->empty()) return std::optional<domain::Attachment>{};
    return std::optional<domain::Attachment>{std::move(rows->front())};
  };
  co_return co_await store_.reading(std::move(job));
}

SqliteAttachments::Op<std::vector<std::string>> SqliteAttachments::stored_names() {
  auto job = [](Db& db) -> Result<std::vector<std::string>> {
    auto q = db.prepare("SELECT stored_name FROM attachments");
    if (!q) return fail(std::move(q).error());
    return q->rows([](const Stmt& row) { return row.text(0); });
  };
  co_return co_await store_.reading(std::move(job));
}

SqliteAttachments::Op<std::vector<domain::Attachment>> SqliteAttachments::get_many(std::vector<std::string> ids) {
  if (ids.empty()) co_return std::vector<domain::Attachment>{};
  auto job = [ids = distinct_ids(std::move(ids))](Db& db) -> Result<std::vector<domain::Attachment>> {
    std::string sql = "SELECT id,file_name,stored_name,content_type,size_bytes FROM attachments WHERE id IN (";
    for (std::size_t n = 0; n < ids.size(); ++n) sql += n == 0 ? "?" : ",?";
    sql += ")";
    auto q = db.prepare(sql);
    if (!q) return fail(std::move(q).error());
    for (std::size_t n = 0; n < ids.size(); ++n) q->bind(static_cast<int>(n + 1), ids[n]);
    auto rows = q->rows([](const Stmt& row) { return attachment_from_row(row, 0); });
    if (!rows) return fail(std::move(rows).error());
    std::unordered_map<std::string, domain::Attachment> found;
    for (auto& a : *rows) {
      std::string key = a.id;
      found.emplace(std::move(key), std::move(a));
    }
    std::vector<domain::Attachment> out;
    for (const auto& id : ids) {
      if (auto it = found.find(id); it != found.end()) out.push_back(it->second);
    }
    return out;
  };
  co_return co_await store_.reading(std::move(job));
}

SqliteAttachments::Op<std::vector<std::pair<std::string, domain::Attachment>>> SqliteAttachments::recent(
    std::uint32_t limit) {
  auto job = [limit](Db& db) -> Result<std::vector<std::pair<std::string, domain::Attachment>>> {
    auto q = db.prepare(
        "SELECT thread_id,id,file_name,stored_name,content_type,size_bytes FROM attachments "
        "ORDER BY id DESC LIMIT ?1");
    if (!q) return fail(std::move(q).error());
    q->bind(1, limit);
    return q->rows([](const Stmt& row) -> Result<std::pair<std::string, domain::Attachment>> {
      auto thread_id = row.text(0);
      if (!thread_id) return fail(std::move(thread_id).error());
      auto a = attachment_from_row(row, 1);
      if (!a) return fail(std::move(a).error());
      return std::pair{std::move(*thread_id), std::move(*a)};
    });
  };
  co_return co_await store_.reading(std::move(job));
}

}  // namespace tavrel::adapters
