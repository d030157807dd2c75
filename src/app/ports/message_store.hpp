#pragma once
// Message rows: stored messages, streaming answers, answer statistics, search and the usage report.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/search/find.hpp"
#include "domain/chat/message.hpp"
#include "domain/chat/thread.hpp"
#include "domain/chat/turn_record.hpp"
#include "support/core/result.hpp"

namespace tavrel::app {

// How a closed answer ended. Only `done` is stored as delivered; the others are stored as failed, and the store
// keeps which one it was: `failed` by itself (an engine or start failure), `stopped` by the user (a stop, a newer
// message, a deleted thread), `cut` by the hub's own stop or by its crash (the next start resumes such an answer).
enum class StreamEnd { done, failed, stopped, cut };

// The stored word of each ending ("done", "failed", "stopped", "cut").
std::string_view stream_end_text(StreamEnd end);

// The state a thread is left in by its answer's end.
struct ThreadAfter {
  domain::ThreadState state = domain::ThreadState::idle;
  std::string preview;
  std::int64_t at_ms = 0;  // ms since the epoch
};

// What a send stores as it begins (MessageStore::open_turn).
struct TurnOpening {
  std::optional<domain::Thread> new_thread;  // the thread the turn opens, stored first; none: an existing thread
  domain::Message user;
  domain::Message agent;  // the answer, streaming and empty
  std::string preview;    // the thread's preview afterwards
  std::int64_t at_ms = 0;  // the thread's time afterwards, ms since the epoch
  bool new_session = false;  // the thread's session key is cleared
  // The client id whose ledger entry (QueueStore::claim_client_send) is filled with the thread and both messages;
  // an entry that is not claimed stays as it is.
  std::optional<std::string> client_id;
};

class MessageStore {
 public:
  template <class T>
  using Op = boost::asio::awaitable<Result<T>>;

  virtual ~MessageStore() = default;

  // Stores the message (its turn is left unset) and counts it in its thread. A thread that does
  // not exist or an id that exists already is an error.
  virtual Op<void> append(domain::Message message) = 0;
  // Opens a turn in one transaction: stores the new thread when there is one, the user message and the streaming
  // agent message, sets the thread running with the preview and time (its messages recounted), clears its session
  // key when asked, and fills the client id's ledger entry. All of it or nothing is stored; the thread as stored
  // afterwards (none when an existing thread does not exist, and then nothing is stored).
  virtual Op<std::optional<domain::Thread>> open_turn(TurnOpening opening) = 0;
  // The threads that have a message still streaming, whatever their state.
  virtual Op<std::vector<std::string>> threads_streaming() = 0;
  // The threads whose newest answer was closed as cut (StreamEnd::cut) and had begun at or after `since_ms`, in
  // id order.
  virtual Op<std::vector<std::string>> threads_cut(std::int64_t since_ms) = 0;
  // A start has handled the cut answers of these threads that began before `before_ms` (it resumed them, skipped
  // them, or was asked not to resume): they stay failed, and threads_cut no longer lists them, so no later start
  // offers them again.
  virtual Op<void> settle_cuts(std::vector<std::string> thread_ids, std::int64_t before_ms) = 0;
  // The newest `limit` messages of the thread below the `before` id (when given), oldest first.
  virtual Op<std::vector<domain::Message>> page(std::string thread_id, std::optional<std::string> before,
                                                std::uint32_t limit) = 0;
  // The newest `limit` messages whose id is at or after `from` (and below `before`), oldest first.
  virtual Op<std::vector<domain::Message>> window(std::string thread_id, std::string from,
                                                  std::optional<std::string> before, std::uint32_t limit) = 0;
  // Finished messages containing the trimmed term (case-insensitive), in one thread or all,
  // newest first, at most `limit`. An empty term gives an empty list. A search that runs past the store's time
  // limit fails with a `timeout` (domain::find::kSearchTooSlow); one whose caller is cancelled stops its work in
  // the store too. Its cost grows with the term and the messages that hold the term's rarest pieces.
  virtual Op<std::vector<domain::SearchHit>> search(std::string term, std::optional<std::string> thread_id,
                                                    std::uint32_t limit) = 0;
  // Appends a piece to a streaming message; a message that is missing or closed stays as it is.
  virtual Op<void> stream_append(std::string message_id, std::string piece) = 0;
  // The same without waiting, for a caller on a loop thread: the store takes the piece at once and writes it
  // behind, on that loop. False when it cannot (no write-behind, or not on a loop thread): nothing was taken, and
  // the caller awaits stream_append instead.
  virtual bool append_behind(const std::string& message_id, std::string_view piece) {
    (void)message_id;
    (void)piece;
    return false;
  }
  // Closes a streaming message, adding the tail when a non-empty tail is given (after "\n\n", or alone when the
  // message has no text before it: domain::notice_addition), and keeps how it ended. A message that is missing or closed already stays as it is. A close that fails leaves the message
  // streaming with every piece taken for it, so that the same close can be tried again. `whole`, when given, is
  // the answer's whole text as it streamed and becomes the stored text before the tail, whatever pieces the store
  // holds (pieces are written without waiting for durability, and a store that crashed may have lost some it had
  // taken); the close itself is durable when it returns.
  virtual Op<void> finish_stream(std::string message_id, StreamEnd end, std::optional<std::string> tail,
                                 std::optional<std::string> whole = std::nullopt) = 0;
  // Closes the answer as finish_stream does and, in the same transaction, sets its thread's state, preview and time
  // and recounts the thread's messages as ThreadStore::touch does: both are stored, or neither (the message then
  // stays streaming with every piece taken for it). The thread is set also when the message was closed already.
  // The thread as stored afterwards; none when it does not exist (the message is closed all the same).
  virtual Op<std::optional<domain::Thread>> close_with_thread(std::string message_id, StreamEnd end,
                                                              std::optional<std::string> tail,
                                                              std::optional<std::string> whole, std::string thread_id,
                                                              ThreadAfter thread) = 0;
  // Overwrites the answer statistics of a message.
  virtual Op<void> set_turn(std::string message_id, domain::Turn turn) = 0;
  // Finished answers with statistics that ended at or after `since_ms`, newest start first,
  // at most 5000.
  virtual Op<std::vector<domain::TurnRecord>> turns_since(std::int64_t since_ms) = 0;
};

}  // namespace tavrel::app
