#pragma once
// QueueStore over the `queued` and `client_sends` tables of the PostgreSQL store.
#include "adapters/postgres/store.hpp"
#include "app/ports/queue_store.hpp"

namespace tavrel::adapters {

class PgQueue final : public app::QueueStore {
 public:
  explicit PgQueue(PgStore store) : store_(std::move(store)) {}

  // QueueStore
  Op<void> push(domain::Queued item) override;
  Op<std::vector<domain::Queued>> list(std::string thread_id) override;
  Op<bool> remove(std::string thread_id, std::string item_id) override;
  Op<std::vector<domain::Queued>> drain(std::string thread_id) override;
  Op<std::vector<std::string>> threads_with_queue() override;
  Op<std::optional<domain::ClientSend>> claim_client_send(std::string client_id, std::int64_t now_ms) override;
  Op<void> record_client_send(std::string client_id, domain::ClientSend sent) override;
  Op<void> forget_client_send(std::string client_id) override;

 private:
  PgStore store_;
};

}  // namespace tavrel::adapters
