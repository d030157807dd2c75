#pragma once
// Metadata rows of uploaded files; the bodies live in the BlobStore. Rows outlive their thread.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/attachments/attachment.hpp"
#include "support/core/result.hpp"

namespace tavrel::app {

class AttachmentStore {
 public:
  template <class T>
  using Op = boost::asio::awaitable<Result<T>>;

  virtual ~AttachmentStore() = default;

  // An id that exists already is an error.
  virtual Op<void> insert(std::string thread_id, domain::Attachment attachment) = 0;
  // Stores the attachment an upload key made, unless the key has made one already (one key, one attachment,
  // across restarts): the key's attachment afterwards, the new one or the earlier one.
  virtual Op<domain::Attachment> insert_keyed(std::string thread_id, domain::Attachment attachment,
                                              std::string upload_key) = 0;
  // The attachment an upload key made; none when it made none.
  virtual Op<std::optional<domain::Attachment>> by_upload_key(std::string upload_key) = 0;
  // The stored names of every attachment, in no order.
  virtual Op<std::vector<std::string>> stored_names() = 0;
  // The one attachment of get_many({id}).
  virtual Op<std::optional<domain::Attachment>> get(std::string id);
  // The attachments of the ids, in the order of the ids with repeats dropped; unknown ids are left
  // out. An empty list never touches the store.
  virtual Op<std::vector<domain::Attachment>> get_many(std::vector<std::string> ids) = 0;
  // The ids in their order with repeats dropped (the first of each stays).
  static std::vector<std::string> distinct_ids(std::vector<std::string> ids);
  // The newest `limit` uploads of all threads, each with its thread id.
  virtual Op<std::vector<std::pair<std::string, domain::Attachment>>> recent(std::uint32_t limit) = 0;
};

}  // namespace tavrel::app
