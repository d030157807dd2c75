#pragma once
// MessageStore over the `messages` and `message_chunks` tables of the PostgreSQL store: streamed
// pieces as rows of their own, merged once when the answer closes, and a two-pass text search. Pieces are
// written behind: taken at once, those that come while a write is in flight go out together as one row, the
// close carries what still waits, and every read of messages first lets the pieces taken before it in.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "adapters/postgres/store.hpp"
#include "app/ports/message_store.hpp"
#include "support/async/pending_pieces.hpp"

namespace tavrel::adapters {

namespace pg_messages {

// The search query as a LIKE pattern that matches any text containing it: "%", the query with a
// backslash before every "%", "_" and backslash, "%".
std::string like_pattern(std::string_view query);

// Queries of three characters and more go through the trigram index, in one statement planned for their values
// once the text column has statistics. Until then the newest `search_window` messages of the scope are read
// first, and only older messages are reached through the index. Shorter queries read the whole scope.
inline constexpr std::int64_t search_window = 3000;
inline constexpr std::size_t min_windowed_chars = 3;
// How long statistics, once found, are trusted before they are looked for again.
inline constexpr std::chrono::seconds statistics_trusted{60};

// The most answers turns_since returns.
inline constexpr int max_turn_records = 5000;

}  // namespace pg_messages

class PgMessages final : public app::MessageStore {
 public:
  // `piece_spacing`: the shortest time between the starts of two piece writes while pieces keep coming.
  explicit PgMessages(PgStore store, std::chrono::milliseconds piece_spacing = async::kPieceWriteSpacing);

  // MessageStore
  Op<void> append(domain::Message message) override;
  Op<std::optional<domain::Thread>> open_turn(domain::Message user, domain::Message agent, std::string preview,
                                              std::int64_t at_ms) override;
  Op<std::vector<std::string>> threads_streaming() override;
  Op<std::vector<domain::Message>> page(std::string thread_id, std::optional<std::string> before,
                                        std::uint32_t limit) override;
  Op<std::vector<domain::Message>> window(std::string thread_id, std::string from, std::optional<std::string> before,
                                          std::uint32_t limit) override;
  Op<std::vector<domain::SearchHit>> search(std::string term, std::optional<std::string> thread_id,
                                            std::uint32_t limit) override;
  Op<void> stream_append(std::string message_id, std::string piece) override;
  bool append_behind(const std::string& message_id, std::string_view piece) override;
  Op<void> finish_stream(std::string message_id, app::StreamEnd end, std::optional<std::string> tail) override;
  Op<void> set_turn(std::string message_id, domain::Turn turn) override;
  Op<std::vector<domain::TurnRecord>> turns_since(std::int64_t since_ms) override;

 private:
  PgStore store_;
  // Until when (steady clock, in its ticks) the text column's statistics are known to be there; 0: not known.
  std::shared_ptr<std::atomic<std::int64_t>> text_statistics_until_;
  std::shared_ptr<async::PendingPieces> pieces_;
};

}  // namespace tavrel::adapters
