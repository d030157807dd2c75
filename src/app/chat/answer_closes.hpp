#pragma once
// The closes of answers: the statistics, the end of the stored text with how the answer ended, and the thread's
// state after it (one write with the end, unless the store refuses that: then the end first, the thread's state
// after it). Live clients are told of the end at once; a close the store does not take then waits here, in
// order with the answer's pieces (the store keeps those until its close takes them), and is written as soon as the
// store answers again. Meanwhile reads through the chat service show the answer and its thread as live clients saw
// them. Only a close the hub could never write (the store gone for the rest of its run) is left behind, as a crash
// leaves it: the answer streaming, for the next start's recovery.
//
// Locking: the table of closes sits behind a std::mutex held for a few statements; the writes of closes take a FIFO
// async mutex (the hold), so that closes are written one at a time and in order, and a turn opened under the hold
// never has an older close's thread state written over its own.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/ports/event_bus.hpp"
#include "app/ports/message_store.hpp"
#include "app/ports/thread_store.hpp"
#include "domain/chat/message.hpp"
#include "domain/chat/thread.hpp"
#include "support/async/async_clock.hpp"
#include "support/async/async_mutex.hpp"
#include "support/async/task.hpp"
#include "support/core/result.hpp"

namespace tavrel::app {

namespace asio = boost::asio;

// One answer's close.
struct AnswerClose {
  std::string thread_id;
  std::string message_id;
  StreamEnd end = StreamEnd::done;
  std::optional<std::string> tail;    // the notice appended after a blank line, or alone after no text (none or
                                      // empty: nothing)
  std::optional<domain::Turn> turn;   // the answer's statistics; none: none are written
  std::optional<ThreadAfter> thread;  // the thread's state afterwards; none: the thread is left as it is
  std::string shown;                  // the answer's text as live clients saw it, before the tail
  // Run once, right after live clients heard that the answer ended well (before they hear the thread's new state).
  std::function<void()> on_told;
};

class AnswerCloses : public std::enable_shared_from_this<AnswerCloses> {
 public:
  // `retry_ms`: the waits before the writer's next tries of a close the store refused; after the last, that wait
  // again for as long as the close waits. `probe_ms` (0: none): while the writer waits, it reads the store this
  // often, and once a read fails and a later one answers (the store came back), it stops waiting and writes at
  // once; a close written meanwhile (the store took it) cuts the wait short too, at the next look (with no looks
  // the writer waits its whole wait).
  static std::shared_ptr<AnswerCloses> create(std::shared_ptr<MessageStore> messages,
                                              std::shared_ptr<ThreadStore> threads, std::shared_ptr<EventBus> bus,
                                              std::shared_ptr<async::AsyncClock> clock, asio::any_io_executor executor,
                                              std::vector<std::int64_t> retry_ms, std::int64_t probe_ms = 0);

  // Writes the close, after any close of the same thread still waiting, and tells live clients that the answer
  // ended (the tail as its last piece, then message_ended) once the message's end is stored or the store has
  // refused it. A close the store refuses waits and is written later; a second close of the same answer while
  // the first waits takes its place (and is told at once when the first was). True when it is written now.
  asio::awaitable<bool> close(AnswerClose close);

  // A user's stop of a thread whose close waits: the close of an answer that ended well becomes the user's stop
  // (`notice` appended, the thread failed with it) and live clients are told; a close that ends the answer
  // otherwise stays as it is. Tries the thread's closes once more. False when none of the thread waits.
  asio::awaitable<bool> stop_waiting(std::string thread_id, std::string notice);

  // The hold under which a turn is opened: no close is written while it is held.
  asio::awaitable<async::AsyncMutex::Guard> hold();
  // Writes the thread's waiting closes now, in order, under the hold; the first error (the rest still wait).
  asio::awaitable<Result<void>> flush_held(std::string thread_id);
  // Under the hold: a newer turn of the thread has been stored (its first message id given); the closes of older
  // answers no longer set the thread's state.
  void thread_moved_on(const std::string& thread_id, const std::string& newest_message_id);
  // Tries every waiting close once now, in order (the shutdown's drain).
  asio::awaitable<void> flush_all();
  // The thread is gone: what its newest turn was no longer matters (a close of it touches no thread).
  void forget(const std::string& thread_id);
  // The threads whose newest turn is still kept to guard older closes (kept only while one can still come).
  std::size_t guarded_threads() const;

  // Whether some close waits (one being written now among them).
  bool waiting() const;
  // Whether some close that the store refused still waits.
  bool refused() const;
  bool waiting(const std::string& thread_id) const;

  // Reads while closes wait (refused once by the store): answers whose close waits read as ended, with the text
  // live clients saw and the tail; threads read in the state their waiting close leaves them in.
  void overlay(std::vector<domain::Message>& messages) const;
  void overlay(domain::Thread& thread) const;
  void overlay(std::vector<domain::Thread>& threads) const;
  // Counts the steps that take something away from what overlay shows (the close of a refused answer stored or
  // written whole, a newer turn opened beside one). A store read that ran while it moved may hold the state from before the write
  // while the overlay no longer covers it: read again.
  std::uint64_t changes() const;

 private:
  struct Entry {
    AnswerClose close;
    bool turn_written = false;
    bool closed = false;    // the message's close is stored
    bool split = false;     // refused once with its thread: the message's close and the thread's are written apart
    bool written = false;   // the whole close is stored
    bool refused = false;   // the store refused it once: it waits, and reads show it
    bool told = false;      // live clients heard of the end
  };

  AnswerCloses(std::shared_ptr<MessageStore> messages, std::shared_ptr<ThreadStore> threads,
               std::shared_ptr<EventBus> bus, std::shared_ptr<async::AsyncClock> clock, asio::any_io_executor executor,
               std::vector<std::int64_t> retry_ms, std::int64_t probe_ms);

  void publish_end(const AnswerClose& close) const;
  // Writes the rest of one close; held.
  asio::awaitable<Result<void>> write(std::shared_ptr<Entry> entry);
  // Writes the waiting closes of one thread (none: of every thread) in order, held; stops at the first error.
  asio::awaitable<Result<void>> write_waiting(std::optional<std::string> thread_id);
  asio::awaitable<Result<void>> flush(std::string thread_id);
  void start_writer_locked();
  static asio::awaitable<void> writer(std::weak_ptr<AnswerCloses> weak, std::shared_ptr<async::AsyncClock> clock,
                                      std::vector<std::int64_t> retry_ms, std::int64_t probe_ms);
  // The writer's wait of `wait_ms` before its next try, cut short as `create` says. `away`: a probe found the
  // store away (kept across waits). False when the closes are gone.
  static asio::awaitable<bool> back_off(std::weak_ptr<AnswerCloses> weak, std::shared_ptr<async::AsyncClock> clock,
                                        std::int64_t wait_ms, std::int64_t probe_ms, bool& away);
  // Whether the store answers a cheap read now.
  asio::awaitable<bool> answers();

  std::shared_ptr<MessageStore> messages_;
  std::shared_ptr<ThreadStore> threads_;
  std::shared_ptr<EventBus> bus_;
  std::shared_ptr<async::AsyncClock> clock_;
  asio::any_io_executor executor_;
  std::vector<std::int64_t> retry_ms_;
  std::int64_t probe_ms_;
  async::AsyncMutex hold_;

  mutable std::mutex mu_;
  std::uint64_t changes_ = 0;  // under mu_
  std::deque<std::shared_ptr<Entry>> entries_;            // under mu_: oldest first, until written
  // Under mu_: thread → its newest turn's first message, while older answers of it may still close (until that
  // turn's own close is written with nothing older waiting, or the thread is deleted).
  std::map<std::string, std::string> newest_opened_;
  bool writer_running_ = false;                           // under mu_
  bool wake_ = false;                                     // under mu_: a close was written while the writer waits
};

}  // namespace tavrel::app
