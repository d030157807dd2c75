#pragma once
// The text search of the PostgreSQL store's messages: the statement a search sends (through the trigram index or
// down the primary key, chosen by the planner's statistics of the texts when it has them), with the server's
// statement time-out as the search's time limit.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/postgres/connection.hpp"
#include "adapters/postgres/store.hpp"
#include "domain/search/find.hpp"
#include "support/core/result.hpp"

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

}  // namespace pg_messages

class PgMessageSearch {
 public:
  // `time_limit`: how long the server may run one search's statements (its statement time-out) before the search
  // fails with a `timeout`.
  PgMessageSearch(PgStore store, std::chrono::milliseconds time_limit);

  // The newest `limit` messages (of the thread, when given) that hold `term` as domain::find::search_term trims it
  // (none for a term left empty), newest first. The statements go out from the caller's loop; a caller that goes
  // away cancels them on the server (PgStore::trip_rows).
  boost::asio::awaitable<Result<std::vector<domain::SearchHit>>> find(std::string term,
                                                                      std::optional<std::string> thread_id,
                                                                      std::uint32_t limit) const;

 private:
  PgStore store_;
  std::string time_limit_;  // milliseconds, as the statement time-out's setting takes them
  struct Statistics;
  std::shared_ptr<Statistics> statistics_;
};

}  // namespace tavrel::adapters
