#pragma once
// In-memory stand-ins for the five store ports and the blob store, sharing one table set. Any operation
// can be told to fail its next n calls, and every call is counted.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/onboarding/channels.hpp"
#include "app/ports/blob_store.hpp"
#include "app/ports/stores.hpp"

namespace tavrel::testing {

struct MemoryDb {
  std::mutex mu;
  std::map<std::string, domain::Thread> threads;
  std::map<std::string, std::string> session_keys;
  std::map<std::string, std::string> digests;
  std::set<std::string> pinned;
  std::vector<domain::Message> messages;
  std::map<std::string, std::pair<std::string, domain::Attachment>> attachments;
  std::map<std::string, std::string> upload_keys;  // upload key -> the id of the attachment it made
  std::map<std::string, app::PrefValue> prefs;
  std::map<std::string, domain::Queued> queued;  // by id
  std::map<std::string, domain::ClientSend> ledger;
  std::map<std::string, std::string> blobs;
  std::map<std::string, int> failures;  // operation → failures still to give
  std::map<std::string, int> calls;     // operation → calls made
  std::vector<std::string> stream_appends;  // every text stream_append was given
  std::map<std::string, app::StreamEnd> endings;  // message id → how finish_stream closed it
  std::set<std::string> settled_cuts;             // cut answers a start has handled
  // Awaited once by the next list_recent after it has read the table and before it answers: a read that is
  // slow to come back while other tasks write.
  std::function<boost::asio::awaitable<void>()> pause_next_list;
  // Awaited once by the next call of the named operation before it does anything ("touch", "close_with_thread",
  // "create", "open_turn", "get", "session_key", "claim_client_send", "record_client_send", "push"): a moment in the middle of a flow that the test
  // acts in. "pushed" is awaited by the next push after it has stored its item: a write that went through while its
  // caller was cut.
  std::map<std::string, std::function<boost::asio::awaitable<void>()>> pause_next;

  // Makes the next n calls of `op` fail with "db down".
  void fail_next(const std::string& op, int n = 1) {
    std::lock_guard lk(mu);
    failures[op] = n;
  }
  int count(const std::string& op) {
    std::lock_guard lk(mu);
    return calls[op];
  }
  // The pause set for the next call of `op`, taken away.
  std::function<boost::asio::awaitable<void>()> take_pause(const std::string& op) {
    std::lock_guard lk(mu);
    auto it = pause_next.find(op);
    if (it == pause_next.end()) return nullptr;
    auto out = std::move(it->second);
    pause_next.erase(it);
    return out;
  }
  // Under mu: whether the next call of `op` would fail, without counting it or taking the failure.
  bool would_fail(const std::string& op) const {
    auto it = failures.find(op);
    return it != failures.end() && it->second > 0;
  }
  // Under mu.
  bool should_fail(const std::string& op) {
    ++calls[op];
    auto it = failures.find(op);
    if (it != failures.end() && it->second > 0) {
      --it->second;
      return true;
    }
    return false;
  }

  // Test setup and inspection helpers.
  domain::Thread add_thread(std::string id, domain::ThreadState state = domain::ThreadState::idle,
                            std::string preview = {}, std::int64_t updated_at_ms = 0);
  std::optional<domain::Thread> thread(const std::string& id);
  std::optional<domain::Message> message(const std::string& id);
  std::vector<domain::Message> thread_messages(const std::string& thread_id);
  std::vector<domain::Queued> queue_of(const std::string& thread_id);
  std::optional<std::string> session_key(const std::string& thread_id);
};

struct MemoryStores {
  std::shared_ptr<MemoryDb> db = std::make_shared<MemoryDb>();
  // The known channel names the thread store checks display changes against (the built-in names at first).
  std::shared_ptr<app::onboarding::ChannelList> channels = std::make_shared<app::onboarding::ChannelList>();
  app::Stores stores;
  std::shared_ptr<app::BlobStore> blobs;
  MemoryStores();
};

}  // namespace tavrel::testing
