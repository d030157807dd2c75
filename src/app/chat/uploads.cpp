#include "app/chat/uploads.hpp"

#include <unordered_set>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "app/chat/service.hpp"
#include "app/chat/upload_names.hpp"
#include "support/async/task.hpp"

namespace tavrel::app {

namespace asio = boost::asio;

// Removes an upload's stored body on the way out unless its record is stored; armed before the body's write.
// Where the outcome is known (the write or the insert failed, or the record is stored) the caller settles it
// itself. A caller cut during the write or the insert cannot tell whether that step ran (a write begun runs to
// its end before the caller resumes, one not begun never runs), so a task of its own looks the record up and
// removes the body only when there is none. A store that cannot be read then leaves the body to the next start.
class BodyGuard {
 public:
  BodyGuard(asio::any_io_executor executor, std::shared_ptr<AttachmentStore> records,
            std::shared_ptr<BlobStore> blobs, std::string id, std::string stored_name)
      : executor_(std::move(executor)),
        records_(std::move(records)),
        blobs_(std::move(blobs)),
        id_(std::move(id)),
        stored_name_(std::move(stored_name)) {}
  BodyGuard(const BodyGuard&) = delete;
  BodyGuard& operator=(const BodyGuard&) = delete;
  ~BodyGuard() {
    if (settled_) return;
    auto check = [records = records_, blobs = blobs_, id = id_, name = stored_name_]() -> asio::awaitable<void> {
      auto record = co_await records->get(id);
      if (!record) co_return;
      if (*record) {
        co_await blobs->settle(name);
      } else {
        co_await blobs->remove(name);
      }
    };
    async::Task::spawn(executor_, std::move(check), "upload body check");
  }
  // The record is stored, or the body has been dealt with: nothing more to do.
  void settled() { settled_ = true; }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<AttachmentStore> records_;
  std::shared_ptr<BlobStore> blobs_;
  std::string id_;
  std::string stored_name_;
  bool settled_ = false;
};

asio::awaitable<Result<domain::Attachment>> ChatService::save_upload(std::string thread_id, std::string file_name,
                                                                    std::string declared_type, std::string body) {
  domain::Attachment a = attachment_for_upload(file_name, declared_type, body.size());
  // Armed before the body's write: a caller cut during it leaves the body to the guard's check.
  BodyGuard guard(co_await asio::this_coro::executor, attachment_store_, blob_store_, a.id, a.stored_name);
  if (auto r = co_await blob_store_->put(a.stored_name, std::move(body)); !r) {
    guard.settled();  // nothing stored under the name
    co_return fail(r.error());
  }
  co_return co_await record_upload(std::move(thread_id), std::move(a), std::nullopt, guard);
}

asio::awaitable<Result<IncomingFile>> ChatService::incoming_upload() { co_return co_await blob_store_->incoming(); }

asio::awaitable<Result<domain::Attachment>> ChatService::adopt_upload(std::string thread_id, std::string file_name,
                                                                     std::string declared_type, IncomingFile file,
                                                                     std::uint64_t size,
                                                                     std::optional<std::string> upload_key) {
  domain::Attachment a = attachment_for_upload(file_name, declared_type, size);
  BodyGuard guard(co_await asio::this_coro::executor, attachment_store_, blob_store_, a.id, a.stored_name);
  if (auto r = co_await blob_store_->adopt(a.stored_name, std::move(file)); !r) {
    guard.settled();
    co_return fail(r.error());
  }
  co_return co_await record_upload(std::move(thread_id), std::move(a), std::move(upload_key), guard);
}

asio::awaitable<Result<std::optional<domain::Attachment>>> ChatService::keyed_upload(std::string upload_key) {
  co_return co_await attachment_store_->by_upload_key(std::move(upload_key));
}

asio::awaitable<Result<domain::Attachment>> ChatService::record_upload(std::string thread_id, domain::Attachment a,
                                                                      std::optional<std::string> upload_key,
                                                                      BodyGuard& guard) {
  // From here the body is stored; it stays only with its record. The stored name is this upload's own (it begins
  // with the new id), so removing it takes nothing that was there before.
  Result<domain::Attachment> stored = a;
  if (upload_key) {
    stored = co_await attachment_store_->insert_keyed(std::move(thread_id), a, std::move(*upload_key));
  } else if (auto r = co_await attachment_store_->insert(std::move(thread_id), a); !r) {
    stored = fail(r.error());
  }
  guard.settled();
  if (stored && stored->id == a.id) {
    co_await blob_store_->settle(a.stored_name);
  } else {
    co_await blob_store_->remove(a.stored_name);
  }
  co_return stored;
}

asio::awaitable<Result<std::size_t>> remove_unrecorded_bodies(AttachmentStore& records, BlobStore& blobs) {
  // Only the bodies noted as waiting for their record: a body that was never noted had its record stored, in
  // this store or in another one the folder was used with, and is not this start's to judge.
  auto noted = co_await blobs.unsettled();
  if (!noted) co_return fail(std::move(noted).error());
  if (noted->empty()) co_return std::size_t{0};
  auto named = co_await records.stored_names();
  if (!named) co_return fail(std::move(named).error());
  const std::unordered_set<std::string> kept(named->begin(), named->end());
  std::size_t removed = 0;
  for (auto& name : *noted) {
    if (kept.contains(name)) {
      co_await blobs.settle(std::move(name));
      continue;
    }
    co_await blobs.remove(std::move(name));
    ++removed;
  }
  co_return removed;
}

}  // namespace tavrel::app
