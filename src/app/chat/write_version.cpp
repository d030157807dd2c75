#include "app/chat/write_version.hpp"

#include <utility>

namespace tavrel::app {
namespace {

// Bumps the version when the write's frame ends, however it ends.
class BumpOnExit {
 public:
  explicit BumpOnExit(WriteVersion& version) : version_(&version) {}
  ~BumpOnExit() { version_->bump(); }
  BumpOnExit(const BumpOnExit&) = delete;
  BumpOnExit& operator=(const BumpOnExit&) = delete;

 private:
  WriteVersion* version_;
};

class CountedThreads final : public ThreadStore {
 public:
  CountedThreads(std::shared_ptr<ThreadStore> inner, std::shared_ptr<WriteVersion> version)
      : inner_(std::move(inner)), version_(std::move(version)) {}

  // ThreadStore
  Op<void> create(domain::Thread thread) override {
    BumpOnExit bump(*version_);
    co_return co_await inner_->create(std::move(thread));
  }
  Op<std::vector<domain::Thread>> list_recent(std::uint32_t limit) override { return inner_->list_recent(limit); }
  Op<std::vector<domain::Thread>> list_page(std::optional<bool> archived, std::optional<std::int64_t> before,
                                            std::optional<std::string> before_id, std::uint32_t limit) override {
    return inner_->list_page(archived, before, std::move(before_id), limit);
  }
  Op<std::optional<domain::Thread>> get(std::string id) override { return inner_->get(std::move(id)); }
  Op<std::optional<domain::Thread>> touch(std::string id, domain::ThreadState state, std::string preview,
                                          std::int64_t updated_at_ms) override {
    BumpOnExit bump(*version_);
    co_return co_await inner_->touch(std::move(id), state, std::move(preview), updated_at_ms);
  }
  Op<std::optional<domain::Thread>> set_title(std::string id, std::string title) override {
    BumpOnExit bump(*version_);
    co_return co_await inner_->set_title(std::move(id), std::move(title));
  }
  Op<std::optional<domain::Thread>> set_display(std::string id, domain::DisplayUpdate update) override {
    BumpOnExit bump(*version_);
    co_return co_await inner_->set_display(std::move(id), std::move(update));
  }
  Op<bool> title_pinned(std::string id) override { return inner_->title_pinned(std::move(id)); }
  Op<void> set_title_pinned(std::string id, bool pinned) override {
    BumpOnExit bump(*version_);
    co_return co_await inner_->set_title_pinned(std::move(id), pinned);
  }
  Op<std::optional<domain::Thread>> rename(std::string id, std::optional<std::string> title) override {
    BumpOnExit bump(*version_);
    co_return co_await inner_->rename(std::move(id), std::move(title));
  }
  Op<TabsWritten> write_tabs(TabsWrite change) override {
    BumpOnExit bump(*version_);
    co_return co_await inner_->write_tabs(std::move(change));
  }
  Op<std::vector<std::int64_t>> write_threads(ThreadsWrite write) override {
    BumpOnExit bump(*version_);
    co_return co_await inner_->write_threads(std::move(write));
  }
  Op<std::optional<domain::Thread>> set_preview(std::string id, std::string preview) override {
    BumpOnExit bump(*version_);
    co_return co_await inner_->set_preview(std::move(id), std::move(preview));
  }
  Op<bool> remove(std::string id) override {
    BumpOnExit bump(*version_);
    co_return co_await inner_->remove(std::move(id));
  }
  Op<std::optional<std::string>> session_key(std::string id) override { return inner_->session_key(std::move(id)); }
  Op<void> set_session_key(std::string id, std::optional<std::string> key) override {
    BumpOnExit bump(*version_);
    co_return co_await inner_->set_session_key(std::move(id), std::move(key));
  }
  Op<std::optional<std::string>> digest(std::string id) override { return inner_->digest(std::move(id)); }
  Op<void> set_digest(std::string id, std::string digest) override {
    BumpOnExit bump(*version_);
    co_return co_await inner_->set_digest(std::move(id), std::move(digest));
  }

 private:
  std::shared_ptr<ThreadStore> inner_;
  std::shared_ptr<WriteVersion> version_;
};

class CountedMessages final : public MessageStore {
 public:
  CountedMessages(std::shared_ptr<MessageStore> inner, std::shared_ptr<WriteVersion> version)
      : inner_(std::move(inner)), version_(std::move(version)) {}

  // MessageStore
  Op<void> append(domain::Message message) override {
    BumpOnExit bump(*version_);
    co_return co_await inner_->append(std::move(message));
  }
  Op<std::optional<domain::Thread>> open_turn(TurnOpening opening) override {
    BumpOnExit bump(*version_);
    co_return co_await inner_->open_turn(std::move(opening));
  }
  Op<std::vector<std::string>> threads_streaming() override { return inner_->threads_streaming(); }
  Op<std::vector<std::string>> threads_cut(std::int64_t since_ms) override { return inner_->threads_cut(since_ms); }
  Op<void> settle_cuts(std::vector<std::string> thread_ids, std::int64_t before_ms) override {
    return inner_->settle_cuts(std::move(thread_ids), before_ms);
  }
  Op<std::vector<domain::Message>> page(std::string thread_id, std::optional<std::string> before,
                                        std::uint32_t limit) override {
    return inner_->page(std::move(thread_id), std::move(before), limit);
  }
  Op<std::vector<domain::Message>> window(std::string thread_id, std::string from, std::optional<std::string> before,
                                          std::uint32_t limit) override {
    return inner_->window(std::move(thread_id), std::move(from), std::move(before), limit);
  }
  Op<std::vector<domain::SearchHit>> search(std::string term, std::optional<std::string> thread_id,
                                            std::uint32_t limit) override {
    return inner_->search(std::move(term), std::move(thread_id), limit);
  }
  Op<void> stream_append(std::string message_id, std::string piece) override {
    BumpOnExit bump(*version_);
    co_return co_await inner_->stream_append(std::move(message_id), std::move(piece));
  }
  bool append_behind(const std::string& message_id, std::string_view piece) override {
    BumpOnExit bump(*version_);
    return inner_->append_behind(message_id, piece);
  }
  Op<void> finish_stream(std::string message_id, StreamEnd end, std::optional<std::string> tail,
                         std::optional<std::string> whole = std::nullopt) override {
    BumpOnExit bump(*version_);
    co_return co_await inner_->finish_stream(std::move(message_id), end, std::move(tail), std::move(whole));
  }
  Op<std::optional<domain::Thread>> close_with_thread(std::string message_id, StreamEnd end,
                                                      std::optional<std::string> tail, std::optional<std::string> whole,
                                                      std::string thread_id, ThreadAfter thread) override {
    BumpOnExit bump(*version_);
    co_return co_await inner_->close_with_thread(std::move(message_id), end, std::move(tail), std::move(whole),
                                                 std::move(thread_id), std::move(thread));
  }
  Op<void> set_turn(std::string message_id, domain::Turn turn) override {
    BumpOnExit bump(*version_);
    co_return co_await inner_->set_turn(std::move(message_id), std::move(turn));
  }
  Op<std::vector<domain::TurnRecord>> turns_since(std::int64_t since_ms) override {
    return inner_->turns_since(since_ms);
  }

 private:
  std::shared_ptr<MessageStore> inner_;
  std::shared_ptr<WriteVersion> version_;
};

class CountedAttachments final : public AttachmentStore {
 public:
  CountedAttachments(std::shared_ptr<AttachmentStore> inner, std::shared_ptr<WriteVersion> version)
      : inner_(std::move(inner)), version_(std::move(version)) {}

  // AttachmentStore
  Op<void> insert(std::string thread_id, domain::Attachment attachment) override {
    BumpOnExit bump(*version_);
    co_return co_await inner_->insert(std::move(thread_id), std::move(attachment));
  }
  Op<domain::Attachment> insert_keyed(std::string thread_id, domain::Attachment attachment,
                                      std::string upload_key) override {
    BumpOnExit bump(*version_);
    co_return co_await inner_->insert_keyed(std::move(thread_id), std::move(attachment), std::move(upload_key));
  }
  Op<std::optional<domain::Attachment>> by_upload_key(std::string upload_key) override {
    return inner_->by_upload_key(std::move(upload_key));
  }
  Op<std::vector<std::string>> stored_names() override { return inner_->stored_names(); }
  Op<std::optional<domain::Attachment>> get(std::string id) override { return inner_->get(std::move(id)); }
  Op<std::vector<domain::Attachment>> get_many(std::vector<std::string> ids) override {
    return inner_->get_many(std::move(ids));
  }
  Op<std::vector<std::pair<std::string, domain::Attachment>>> recent(std::uint32_t limit) override {
    return inner_->recent(limit);
  }

 private:
  std::shared_ptr<AttachmentStore> inner_;
  std::shared_ptr<WriteVersion> version_;
};

}  // namespace

Stores counting_writes(Stores stores, std::shared_ptr<WriteVersion> version) {
  if (stores.threads) stores.threads = std::make_shared<CountedThreads>(std::move(stores.threads), version);
  if (stores.messages) stores.messages = std::make_shared<CountedMessages>(std::move(stores.messages), version);
  if (stores.attachments) {
    stores.attachments = std::make_shared<CountedAttachments>(std::move(stores.attachments), std::move(version));
  }
  return stores;
}

}  // namespace tavrel::app
