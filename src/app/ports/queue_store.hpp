#pragma once
// The per-thread send queue (survives restarts, vanishes with its thread) and the client-send ledger
// that keeps a device's retry of one message from being sent twice.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/chat/client_send.hpp"
#include "domain/chat/queue.hpp"
#include "support/core/result.hpp"

namespace tavrel::app {

class QueueStore {
 public:
  template <class T>
  using Op = boost::asio::awaitable<Result<T>>;

  // A ledger entry counts for this long after it was claimed.
  static constexpr std::int64_t client_send_ttl_ms = 604'800'000;

  virtual ~QueueStore() = default;

  // An id that is queued already, or a thread that does not exist, is an error.
  virtual Op<void> push(domain::Queued item) = 0;
  // The thread's items in queue order (ascending id).
  virtual Op<std::vector<domain::Queued>> list(std::string thread_id) = 0;
  // True when the item was in the thread's queue and is now gone.
  virtual Op<bool> remove(std::string thread_id, std::string item_id) = 0;
  // Takes every item of the thread out of the queue; exactly the items removed, in queue order.
  virtual Op<std::vector<domain::Queued>> drain(std::string thread_id) = 0;
  // Threads that have queued items, each once, in no defined order.
  virtual Op<std::vector<std::string>> threads_with_queue() = 0;
  // Purges entries older than the ledger's lifetime, then: an entry of the client id gives what it
  // remembers (a repeat); otherwise the client id is claimed at `now_ms` and none is returned.
  virtual Op<std::optional<domain::ClientSend>> claim_client_send(std::string client_id, std::int64_t now_ms) = 0;
  // Fills the ids of a claimed client id; an unclaimed one changes nothing.
  virtual Op<void> record_client_send(std::string client_id, domain::ClientSend sent) = 0;
  virtual Op<void> forget_client_send(std::string client_id) = 0;
};

}  // namespace tavrel::app
