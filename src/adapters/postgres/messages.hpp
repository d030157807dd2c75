#pragma once
// MessageStore over the `messages` and `message_chunks` tables of the PostgreSQL store: streamed
// pieces as rows of their own, merged once when the answer closes, and a two-pass text search. Pieces are
// written behind: taken at once, those that come while a write is in flight go out together as one row, the
// close carries what still waits, and every read of messages first lets the pieces taken before it in.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/postgres/store.hpp"
#include "app/ports/message_store.hpp"
#include "support/async/pending_pieces.hpp"

namespace tavrel::adapters {

namespace pg_messages {

// The search query as a LIKE pattern that matches any text containing it: "%", the query with a
// backslash before every "%", "_" and backslash, "%".
std::string like_pattern(std::string_view query);

// Queries of three characters and more go through the trigram index once the text column has statistics: in all
// threads by one of two statements with fixed plans, chosen by how many texts the statistics say the query
// matches; in one thread by one statement planned for its values. Until then the newest `search_window` messages
// of the scope are read first, and only older messages are reached through the index. Shorter queries read the
// whole scope.
inline constexpr std::int64_t search_window = 3000;
inline constexpr std::size_t min_windowed_chars = 3;
// How long statistics, once found, are trusted before they are looked for again.
inline constexpr std::chrono::seconds statistics_trusted{60};

// A trigram as pg_trgm makes one: three characters, lowered, packed into one number (21 bits each).
using Trigram = std::uint64_t;

// The trigrams of a text as the index holds them, sorted: those of each run of word characters (letters and digits;
// beyond ASCII only with `wide_words`, as the database's character rules allow), lowered, with two spaces in front
// and one behind.
std::vector<Trigram> text_trigrams(std::string_view text, bool wide_words);
// The trigrams the index looks up for "%query%", sorted: a run of word characters gets its padding only on a side
// that does not touch a wildcard (the query's ends). None: the index would return every row.
std::vector<Trigram> pattern_trigrams(std::string_view query, bool wide_words);

// The planner's statistics of the message texts, as the hub reads them back.
struct TextStatistics {
  // Messages in the table when the statistics were gathered.
  double rows = 0;
  // The histogram's values without its first and last; `folded_bounds`: the same with ASCII letters lowered;
  // `bound_trigrams`: the trigrams of each.
  std::vector<std::string> bounds;
  std::vector<std::string> folded_bounds;
  std::vector<std::vector<Trigram>> bound_trigrams;
  // The most common texts (exact, folded, and their trigrams) with the share of messages holding each.
  struct Common {
    std::string text;
    std::string folded;
    std::vector<Trigram> trigrams;
    double share = 0;
  };
  std::vector<Common> common;
  // Whether the index's trigrams are made of letters and digits beyond ASCII too (the database's character
  // rules; under plain C only ASCII ones count).
  bool wide_words = true;
};

// The share of messages whose text contains `query` (`fold`: ASCII letters compared without case), estimated as
// the planner estimates a LIKE pattern that starts with a wildcard: the share of histogram values that contain it,
// held between 0.0001 and 0.9999, for the texts outside the common ones, plus the shares of the common texts that
// contain it.
double match_share(const TextStatistics& statistics, std::string_view query, bool fold);
// The share of messages the index returns for `trigrams` (the texts holding all of them, in any order), estimated
// the same way. Every row it returns is read and tested, a match or not.
double candidate_share(const TextStatistics& statistics, const std::vector<Trigram>& trigrams);

// How a search of all threads finds the newest `limit` matches: through the trigram index (all matches fetched,
// then sorted), or walking down the primary key until `limit` matches are read.
enum class SearchRoute { trigrams, newest_first };
// The cheaper route by the statistics: each row the index returns costs `fetch_cost` rows walked, the index itself
// `index_cost` more. Unlike the planner, which counts only the matches, this counts the rows that hold the pattern's
// trigrams: a phrase of common words is rare, but the texts holding its words are not.
// Measured at a million messages: a row walked about 0.26 µs, a row the index returns about 4 µs (read at random
// and tested), the index's own start about 0.1 ms.
inline constexpr double fetch_cost = 10;
inline constexpr double index_cost = 400;
SearchRoute search_route(const TextStatistics& statistics, std::string_view query, bool fold, std::uint32_t limit);

// The statistics as a search reads them: a statement without values, and what its rows say (none when the texts
// have no statistics the planner could use for a pattern).
extern const std::string text_statistics_query;
std::shared_ptr<const TextStatistics> statistics_of(const std::vector<pg::Connection::Row>& rows);

// The statement of a search of all threads along `route` for a query of three characters and more, with its
// values: the query (as its LIKE pattern for the index), then the limit. It goes out behind `generic_plan` in the
// same trip, which has it run with a plan made once for no value in particular.
struct RoutedStatement {
  std::string sql;
  pg::Params values;
};
RoutedStatement routed_statement(SearchRoute route, std::string_view query, std::uint32_t limit);
extern const std::string generic_plan;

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
  PgStore store_;
  std::string search_time_limit_;  // milliseconds, as the statement time-out's setting takes them
  struct Statistics;
  std::shared_ptr<Statistics> statistics_;
  std::shared_ptr<async::PendingPieces> pieces_;
};

}  // namespace tavrel::adapters
