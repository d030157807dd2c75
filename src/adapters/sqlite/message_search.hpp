#pragma once
// The full-text search of the SQLite store's messages, over the trigram index `messages_fts`: short terms by a scan,
// others through the index by the cheaper of two plans, long ones by a few of their trigrams and a check of each
// message found. A search stops when its caller goes away or its time is up.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/sqlite/store.hpp"
#include "domain/search/find.hpp"
#include "support/core/result.hpp"

namespace tavrel::adapters {

namespace sqlite_messages {

// The term as one FTS5 phrase: double quotes doubled, the whole wrapped in double quotes.
std::string fts_phrase(std::string_view term);

// Terms shorter than this many characters cannot use the trigram index and are matched by a scan.
inline constexpr std::size_t min_indexed_term_chars = 3;

// Tests: hooks into a search, never set by the hub itself.
struct SearchHooks {
  // Called at the start of each search's job on the blocking pool, with the flag its caller's going away sets.
  std::function<void(const std::atomic<bool>& gone)> job_start;
};

// Whether a row the index matched holds what is looked for (a long term's whole text), or the error that ends the
// search (it was stopped).
using Accept = std::function<Result<bool>(std::int64_t rowid)>;

// The loop of both plans of an indexed search: adds to `hits`, in their order, the rowids of `matches` that `accept`
// takes (every one, without it) until `hits` holds `limit`; no match beyond that is asked about. An error of
// `accept` ends it with that error.
Result<void> take_matches(const std::vector<std::int64_t>& matches, const Accept* accept, std::uint32_t limit,
                          std::vector<std::int64_t>& hits);

}  // namespace sqlite_messages

class SqliteMessageSearch {
 public:
  // `time_limit`: how long one search may run before it is stopped (a `timeout`).
  SqliteMessageSearch(SqliteStore store, std::chrono::milliseconds time_limit, sqlite_messages::SearchHooks hooks = {});

  // The newest `limit` messages (of the thread, when given) that hold `term` as domain::find::search_term trims it
  // (none for a term left empty), newest first. Runs on a read connection; a caller that goes away stops its
  // statements.
  boost::asio::awaitable<Result<std::vector<domain::SearchHit>>> find(std::string term,
                                                                      std::optional<std::string> thread_id,
                                                                      std::uint32_t limit) const;

 private:
  SqliteStore store_;
  std::chrono::milliseconds time_limit_;
  sqlite_messages::SearchHooks hooks_;
};

}  // namespace tavrel::adapters
