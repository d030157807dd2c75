#pragma once
// AttachmentStore over the `attachments` table of the PostgreSQL store.
#include "adapters/postgres/store.hpp"
#include "app/ports/attachment_store.hpp"

namespace tavrel::adapters {

namespace pg_attachments {

// A list of texts as a PostgreSQL text[] literal, each element in double quotes, with
// double quotes and backslashes escaped, for `= ANY($1)`.
std::string text_array(const std::vector<std::string>& items);

}  // namespace pg_attachments

class PgAttachments final : public app::AttachmentStore {
 public:
  explicit PgAttachments(PgStore store) : store_(std::move(store)) {}

  // AttachmentStore
  Op<void> insert(std::string thread_id, domain::Attachment attachment) override;
  Op<domain::Attachment> insert_keyed(std::string thread_id, domain::Attachment attachment,
                                      std::string upload_key) override;
  Op<std::optional<domain::Attachment>> by_upload_key(std::string upload_key) override;
  Op<std::vector<std::string>> stored_names() override;
  Op<std::vector<domain::Attachment>> get_many(std::vector<std::string> ids) override;
  Op<std::vector<std::pair<std::string, domain::Attachment>>> recent(std::uint32_t limit) override;

 private:
  PgStore store_;
};

}  // namespace tavrel::adapters
