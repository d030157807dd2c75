#pragma once
// Write-behind for the pieces of streamed answers. A piece is taken at once and never waits for the store; one
// write at a time carries everything waiting, so the pieces that arrive while a write is in flight go out
// together in the next write, whatever their number. A write that fails leaves its pieces waiting in front of
// the newer ones: the next write, or the close that takes them, carries them again.
//
// While pieces keep coming, a write begins at most once per spacing: a streamed answer passes its pieces on a few
// times a second, and each write costs a transaction, a hop to the blocking pool and back. A reader that settles
// (it wants to see what was added) cuts the rest short; a close takes what waits without waiting for it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "support/async/detail/wait_queue.hpp"
#include "support/async/task.hpp"
#include "support/core/result.hpp"

namespace tavrel::async {

// The shortest time from the start of one write to the start of the next.
inline constexpr std::chrono::milliseconds kPieceWriteSpacing{200};

class PendingPieces : public std::enable_shared_from_this<PendingPieces> {
 public:
  // (key, joined text) in the order each key first had a piece waiting.
  using Batch = std::vector<std::pair<std::string, std::string>>;
  using Write = std::function<boost::asio::awaitable<Result<void>>(Batch)>;

  explicit PendingPieces(Write write, std::chrono::milliseconds spacing = kPieceWriteSpacing)
      : write_(std::move(write)), spacing_(spacing), waits_(std::make_shared<detail::WaitQueue>()) {}

  // Adds `text` after what `key` has waiting; starts a write on `ex` when none is in flight. Never waits.
  void add(const boost::asio::any_io_executor& ex, std::string_view key, std::string_view text);
  // The same on the loop the calling thread runs (async::this_thread_loop); false, taking nothing, on a thread
  // that runs no loop. An empty text adds nothing.
  bool add_here(std::string_view key, std::string_view text);
  // Returns once every piece added before the call has been written, or its write has failed.
  boost::asio::awaitable<void> settle();
  // Waits until no write in flight carries `key`, then takes what `key` has waiting (empty: nothing).
  boost::asio::awaitable<std::string> take(std::string key);
  // Puts `text` back in front of what `key` has waiting (a close that could not be written).
  void restore(std::string_view key, std::string text);

  // The number of writes started so far.
  std::uint64_t writes() const;

 private:
  // The writer: one write after the other while pieces wait and the writes succeed.
  boost::asio::awaitable<void> write_all();
  // Before a write: waits out the rest of the spacing since the last write began, unless hurried. False when the
  // writer was aborted meanwhile (it has then ended).
  boost::asio::awaitable<bool> rest();
  // Ends the writer's rest at once (mu held).
  void hurry_locked();
  void put_front_locked(std::string_view key, std::string text);
  bool in_flight_locked(std::string_view key) const;

  Write write_;
  std::chrono::milliseconds spacing_;
  std::shared_ptr<detail::WaitQueue> waits_;  // its mutex guards everything below
  Batch waiting_;
  std::vector<std::string> in_flight_;  // the keys of the write in flight
  bool writing_ = false;                // a writer task runs
  bool batch_taken_ = false;            // the write numbered started_ has taken its batch
  std::uint64_t started_ = 0;           // writes begun or about to begin
  std::uint64_t ended_ = 0;
  // When the last write began; none before the first, which begins at once (the steady clock counts from the
  // machine's start, so a default time would make the first write rest a spacing after the boot).
  std::optional<std::chrono::steady_clock::time_point> last_start_;
  bool hurry_ = false;                                  // the next write goes without a rest
  std::function<void()> cut_rest_;                      // ends the rest in progress (none: no rest)
};

}  // namespace tavrel::async
