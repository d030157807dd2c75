#pragma once
// MessageStore over the `messages` and `message_chunks` tables of the PostgreSQL store: streamed
// pieces as rows of their own, merged once when the answer closes (its search is PgMessageSearch's). Pieces are
// written behind: taken at once, those that come while a write is in flight go out together as one row, the
// close carries what still waits, and every read of messages first lets the pieces taken before it in.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/postgres/message_search.hpp"
#include "adapters/postgres/store.hpp"
#include "app/ports/message_store.hpp"
#include "support/async/pending_pieces.hpp"

namespace tavrel::adapters {

namespace pg_messages {

// The most answers turns_since returns.
inline constexpr int max_turn_records = 5000;

}  // namespace pg_messages

class PgMessages final : public app::MessageStore {
 public:
  // `piece_spacing`: the shortest time between the starts of two piece writes while pieces keep coming;
  // `search_time_limit`: how long the server may run one search's statements (its statement time-out) before the
  // search fails with a `timeout`.
  explicit PgMessages(PgStore store, std::chrono::milliseconds piece_spacing = async::kPieceWriteSpacing,
                      std::chrono::milliseconds search_time_limit =
                          std::chrono::milliseconds(domain::find::search_time_limit_ms));

  // MessageStore
  Op<void> append(domain::Message message) override;
  Op<std::optional<domain::Thread>> open_turn(app::TurnOpening opening) override;
  Op<std::vector<std::string>> threads_streaming() override;
  Op<std::vector<std::string>> threads_cut(std::int64_t since_ms) override;
  Op<void> settle_cuts(std::vector<std::string> thread_ids, std::int64_t before_ms) override;
  Op<std::vector<domain::Message>> page(std::string thread_id, std::optional<std::string> before,
                                        std::uint32_t limit) override;
  Op<std::vector<domain::Message>> window(std::string thread_id, std::string from, std::optional<std::string> before,
                                          std::uint32_t limit) override;
  Op<std::vector<domain::SearchHit>> search(std::string term, std::optional<std::string> thread_id,
                                            std::uint32_t limit) override;
  Op<void> stream_append(std::string message_id, std::string piece) override;
  bool append_behind(const std::string& message_id, std::string_view piece) override;
  Op<void> finish_stream(std::string message_id, app::StreamEnd end, std::optional<std::string> tail,
                         std::optional<std::string> whole = std::nullopt) override;
  Op<std::optional<domain::Thread>> close_with_thread(std::string message_id, app::StreamEnd end,
                                                      std::optional<std::string> tail, std::optional<std::string> whole,
                                                      std::string thread_id, app::ThreadAfter thread) override;
  Op<void> set_turn(std::string message_id, domain::Turn turn) override;
  Op<std::vector<domain::TurnRecord>> turns_since(std::int64_t since_ms) override;

 private:
  struct ThreadChange {
    std::string id;
    app::ThreadAfter after;
  };
  // The close of both finish_stream and close_with_thread, the thread's change (when given) in its transaction: the
  // pieces still waiting go with it, and wait again when it fails.
  Op<std::optional<domain::Thread>> close(std::string message_id, app::StreamEnd end, std::optional<std::string> tail,
                                          std::optional<std::string> whole, std::optional<ThreadChange> thread);

  PgStore store_;
  PgMessageSearch search_;
  std::shared_ptr<async::PendingPieces> pieces_;
};

}  // namespace tavrel::adapters
