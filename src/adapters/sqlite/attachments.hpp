#pragma once
// AttachmentStore over the `attachments` table of the SQLite store.
#include "adapters/sqlite/store.hpp"
#include "app/ports/attachment_store.hpp"

namespace tavrel::adapters {

class SqliteAttachments final : public app::AttachmentStore {
 public:
  explicit SqliteAttachments(SqliteStore store) : store_(std::move(store)) {}

  // AttachmentStore
  Op<void> insert(std::string thread_id, domain::Attachment attachment) override;
  Op<domain::Attachment> insert_keyed(std::string thread_id, domain::Attachment attachment,
                                      std::string upload_key) override;
  Op<std::optional<domain::Attachment>> by_upload_key(std::string upload_key) override;
  Op<std::vector<std::string>> stored_names() override;
  Op<std::vector<domain::Attachment>> get_many(std::vector<std::string> ids) override;
  Op<std::vector<std::pair<std::string, domain::Attachment>>> recent(std::uint32_t limit) override;

 private:
  SqliteStore store_;
};

}  // namespace tavrel::adapters
