#pragma once
// The recorder of one running turn: the TurnSink the engine reports into, and the two store tasks behind it (the
// answer's pieces, the thread's session key) with the store retry of the answer path.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/ports/event_bus.hpp"
#include "app/ports/message_store.hpp"
#include "app/ports/thread_store.hpp"
#include "app/chat/turn_channel.hpp"
#include "domain/chat/message.hpp"
#include "domain/chat/turn_sink.hpp"
#include "support/core/result.hpp"

namespace tavrel::app::recording {

// What the engine reported besides text; the last report of each kind wins.
struct TurnReport {
  std::optional<std::int64_t> context_tokens;
  std::optional<domain::Usage> usage;
  std::optional<std::string> model;
};

// Item of the piece channel.
struct ChunkPiece {
  std::string text;
};
// The answer's pieces end here (its close is written by the chat service's closes, after them).
struct ChunkEnd {};
using ChunkWrite = std::variant<ChunkPiece, ChunkEnd>;

// Item of the session-key channel.
struct KeySet {
  std::string key;
};
struct KeyClear {};
struct KeyStop {};
using SessionKeyUpdate = std::variant<KeySet, KeyClear, KeyStop>;

using ChunkChannel = Mpsc<ChunkWrite>;
using KeyChannel = Mpsc<SessionKeyUpdate>;

// The TurnSink of one turn: pieces go at once to the bus, into the shared answer text and onto the
// piece channel; the session key onto the key channel; the rest is kept for the finish.
class TurnRecorder final : public domain::TurnSink {
 public:
  // `messages` takes the pieces straight from the engine's loop when it can (MessageStore::append_behind);
  // otherwise they go to the piece task through `chunks`.
  TurnRecorder(std::string thread_id, std::string message_id, ChunkChannel::Sender chunks,
               std::shared_ptr<EventBus> bus, KeyChannel::Sender session_keys,
               std::shared_ptr<MessageStore> messages = nullptr);

  // TurnSink
  void on_delta(const std::string& piece) override;
  void set_session(const std::string& key) override;
  void on_output(const std::string& model) override;
  void set_context_tokens(std::int64_t tokens) override;
  void set_usage(const domain::Usage& usage) override;

  std::string text() const;
  bool text_empty() const;
  // Ends the answer here: later pieces are dropped (neither published nor stored).
  void seal();
  TurnReport report() const;
  const std::string& thread_id() const { return thread_id_; }
  const std::string& message_id() const { return message_id_; }

 private:
  std::string thread_id_;
  std::string message_id_;
  std::chrono::steady_clock::time_point started_;
  ChunkChannel::Sender chunks_;
  std::shared_ptr<EventBus> bus_;
  KeyChannel::Sender session_keys_;
  std::shared_ptr<MessageStore> messages_;
  mutable std::mutex text_mu_;
  std::string text_;
  bool sealed_ = false;  // under text_mu_
  mutable std::mutex report_mu_;
  TurnReport report_;
  std::atomic<bool> first_delta_seen_{false};
};

// Runs a store write at once and, while it fails, again after each of `delays_ms`; every failed attempt
// logs DEBUG "저장 재시도" {error, what}. The last result comes back.
asio::awaitable<Result<void>> store_retry(std::string what, std::function<asio::awaitable<Result<void>>()> op,
                                          std::vector<std::int64_t> delays_ms,
                                          std::function<asio::awaitable<void>(std::int64_t)> sleep);

// The piece task: writes the answer pieces (batched while a write is in flight) until their end.
asio::awaitable<void> persist_chunks(std::string message_id, ChunkChannel::Receiver rx,
                                     std::shared_ptr<MessageStore> messages, std::vector<std::int64_t> delays_ms,
                                     std::function<asio::awaitable<void>(std::int64_t)> sleep);
// The session-key task: applies Set/Clear to the thread until Stop or until every sender is gone.
asio::awaitable<void> store_session_key(std::string thread_id, KeyChannel::Receiver rx,
                                        std::shared_ptr<ThreadStore> threads);

}  // namespace tavrel::app::recording
