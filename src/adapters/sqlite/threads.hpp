#pragma once
// ThreadStore over the `threads` table of the SQLite store.
#include "adapters/sqlite/store.hpp"
#include "app/onboarding/channels.hpp"
#include "app/ports/thread_store.hpp"

namespace tavrel::adapters {

class SqliteThreads final : public app::ThreadStore {
 public:
  // `channels`: the hub's known channel names, which a title or a display change may name.
  SqliteThreads(SqliteStore store, std::shared_ptr<const app::onboarding::ChannelList> channels)
      : store_(std::move(store)), channels_(std::move(channels)) {}

  // ThreadStore
  Op<void> create(domain::Thread thread) override;
  Op<std::vector<domain::Thread>> list_recent(std::uint32_t limit) override;
  Op<std::vector<domain::Thread>> list_page(std::optional<bool> archived, std::optional<std::int64_t> before,
                                            std::optional<std::string> before_id, std::uint32_t limit) override;
  Op<std::optional<domain::Thread>> get(std::string id) override;
  Op<std::optional<domain::Thread>> touch(std::string id, domain::ThreadState state, std::string preview,
                                          std::int64_t updated_at_ms) override;
  Op<std::optional<domain::Thread>> set_title(std::string id, std::string title) override;
  Op<std::optional<domain::Thread>> set_display(std::string id, domain::DisplayUpdate update) override;
  Op<bool> title_pinned(std::string id) override;
  Op<void> set_title_pinned(std::string id, bool pinned) override;
  Op<std::optional<domain::Thread>> rename(std::string id, std::optional<std::string> title) override;
  Op<app::TabsWritten> write_tabs(app::TabsWrite change) override;
  Op<std::vector<std::int64_t>> write_threads(app::ThreadsWrite write) override;
  Op<std::optional<domain::Thread>> set_preview(std::string id, std::string preview) override;
  Op<bool> remove(std::string id) override;
  Op<std::optional<std::string>> session_key(std::string id) override;
  Op<void> set_session_key(std::string id, std::optional<std::string> key) override;
  Op<std::optional<std::string>> digest(std::string id) override;
  Op<void> set_digest(std::string id, std::string digest) override;

 private:
  SqliteStore store_;
  std::shared_ptr<const app::onboarding::ChannelList> channels_;
};

}  // namespace tavrel::adapters
