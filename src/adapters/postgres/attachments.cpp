#include "adapters/postgres/attachments.hpp"

#include <algorithm>
#include <limits>

namespace tavrel::adapters {
namespace {

using pg::Client;

// id, file_name, stored_name, content_type, size_bytes from `first` on.
domain::Attachment attachment_at(const pqxx::row& row, int first) {
  return domain::Attachment{
      .id = pg::text_at(row, first),
      .file_name = pg::text_at(row, first + 1),
      .stored_name = pg::text_at(row, first + 2),
      .content_type = pg::text_at(row, first + 3),
      .size_bytes = static_cast<std::uint64_t>(pg::int_at(row, first + 4)),
  };
}

}  // namespace

namespace pg_attachments {

std::string text_array(const std::vector<std::string>& items) {
  std::string out = "{";
  for (std::size_t n = 0; n < items.size(); ++n) {
    if (n > 0) out += ',';
    out += '"';
    for (char ch : items[n]) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  out += '}';
  return out;
}

}  // namespace pg_attachments

PgAttachments::Op<void> PgAttachments::insert(std::string thread_id, domain::Attachment a) {
  auto job = [thread_id = std::move(thread_id), a = std::move(a)](Client& c) -> Result<void> {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const auto size = static_cast<std::int64_t>(std::min(a.size_bytes, max));
    c.execute(
        "INSERT INTO attachments (id,thread_id,file_name,stored_name,content_type,size_bytes)\n"
        "VALUES ($1,$2,$3,$4,$5,$6)",
        pg::params(a.id, thread_id, a.file_name, a.stored_name, a.content_type, size));
    return ok();
  };
  co_return co_await store_.run(std::move(job));
}

PgAttachments::Op<domain::Attachment> PgAttachments::insert_keyed(std::string thread_id, domain::Attachment a,
                                                                 std::string upload_key) {
  auto job = [thread_id = std::move(thread_id), a = std::move(a),
              key = std::move(upload_key)](Client& c) -> Result<domain::Attachment> {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const auto size = static_cast<std::int64_t>(std::min(a.size_bytes, max));
    // The key's unique index keeps an earlier claim's row (also one another hub on the same database stored
    // meanwhile); the row the key has then is the answer.
    auto rows = c.query_rows(
        "WITH added AS (\n"
        "  INSERT INTO attachments (id,thread_id,file_name,stored_name,content_type,size_bytes,upload_key)\n"
        "  VALUES ($1,$2,$3,$4,$5,$6,$7) ON CONFLICT (upload_key) WHERE upload_key IS NOT NULL DO NOTHING\n"
        "  RETURNING id)\n"
        "SELECT count(*) FROM added",
        pg::params(a.id, thread_id, a.file_name, a.stored_name, a.content_type, size, key));
    if (!rows.empty() && pg::int_at(rows[0], 0) == 1) return a;
    auto earlier = c.query_rows(
        "SELECT id,file_name,stored_name,content_type,size_bytes FROM attachments\nWHERE upload_key = $1",
        pg::params(key));
    if (earlier.empty()) return fail(Error::internal("upload key row vanished"));
    return attachment_at(earlier[0], 0);
  };
  co_return co_await store_.run(std::move(job));
}

PgAttachments::Op<std::optional<domain::Attachment>> PgAttachments::by_upload_key(std::string upload_key) {
  auto job = [key = std::move(upload_key)](Client& c) -> Result<std::optional<domain::Attachment>> {
    auto rows = c.query_rows(
        "SELECT id,file_name,stored_name,content_type,size_bytes FROM attachments\nWHERE upload_key = $1",
        pg::params(key));
    if (rows.empty()) return std::optional<domain::Attachment>{};
    return std::optional<domain::Attachment>{attachment_at(rows[0], 0)};
  };
  co_return co_await store_.reading(std::move(job));
}

PgAttachments::Op<std::vector<std::string>> PgAttachments::stored_names() {
  auto job = [](Client& c) -> Result<std::vector<std::string>> {
    auto rows = c.query_rows("SELECT stored_name FROM attachments");
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(pg::text_at(row, 0));
    return out;
  };
  co_return co_await store_.reading(std::move(job));
}

PgAttachments::Op<std::vector<domain::Attachment>> PgAttachments::get_many(std::vector<std::string> ids) {
  if (ids.empty()) co_return std::vector<domain::Attachment>{};
  auto job = [ids = distinct_ids(std::move(ids))](Client& c) -> Result<std::vector<domain::Attachment>> {
    auto rows = c.query_rows(
        "SELECT id,file_name,stored_name,content_type,size_bytes FROM attachments\nWHERE id = ANY($1)",
        pg::params(pg_attachments::text_array(ids)));
    std::vector<domain::Attachment> found;
    for (const auto& row : rows) found.push_back(attachment_at(row, 0));
    std::vector<domain::Attachment> out;
    for (const auto& id : ids) {
      auto it = std::find_if(found.begin(), found.end(), [&](const domain::Attachment& a) { return a.id == id; });
      if (it != found.end()) out.push_back(*it);
    }
    return out;
  };
  co_return co_await store_.reading(std::move(job));
}

PgAttachments::Op<std::vector<std::pair<std::string, domain::Attachment>>> PgAttachments::recent(
    std::uint32_t limit) {
  auto job = [limit](Client& c) -> Result<std::vector<std::pair<std::string, domain::Attachment>>> {
    auto rows = c.query_rows(
        "SELECT thread_id,id,file_name,stored_name,content_type,size_bytes FROM attachments\n"
        "ORDER BY id DESC LIMIT $1",
        pg::params(limit));
    std::vector<std::pair<std::string, domain::Attachment>> out;
    for (const auto& row : rows) out.emplace_back(pg::text_at(row, 0), attachment_at(row, 1));
    return out;
  };
  co_return co_await store_.reading(std::move(job));
}

}  // namespace tavrel::adapters
