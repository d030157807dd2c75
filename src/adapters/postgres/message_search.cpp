#include "adapters/postgres/message_search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "domain/search/find.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters {
namespace {

using pg::Client;
using Planning = pg::Connection::Planning;
using pg_store::strip_nul;

bool has_ascii_letter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

// Rows of thread_id, title, id, author, created_at_ms, text.
std::vector<domain::SearchHit> hits_of(const std::vector<pg::Connection::Row>& rows, std::string_view query) {
  std::vector<domain::SearchHit> hits;
  hits.reserve(rows.size());
  for (const auto& row : rows) {
    hits.push_back(domain::SearchHit{
        .thread_id = row[0].value_or(std::string()),
        .thread_title = row[1].value_or(std::string()),
        .message_id = row[2].value_or(std::string()),
        .author = row[3].value_or(std::string()),
        .created_at_ms = row[4] ? std::stoll(*row[4]) : 0,
        .snippet = domain::find::snippet(row[5].value_or(std::string()), query),
    });
  }
  return hits;
}

// The statement that finds the newest `limit` matches of the scope, newest first. Short queries, which trigrams
// cannot narrow, walk the scope. Longer ones, when the planner knows the texts (`statistics`), take in all threads
// one of two statements whose plans are made once, without the pattern: through the trigram index for a pattern
// the statistics call rare, down the primary key for a frequent one (the choice the planner makes for the pattern,
// without planning each search). In one thread, where a third plan serves the patterns between them, the statement
// is planned for its values. Without statistics the planner would take every pattern for rare and read all matches
// of a frequent one through the index (seconds at a million messages), so the newest `window` messages are walked
// first and only the matches below them planned; its rows may then come back in any order and beyond the limit
// (`reorder`).
struct SearchStatement {
  std::string sql;
  pg::Params values;
  Planning planning;
  bool reorder = false;
  // A statement sent ahead of it in the same trip and transaction, or none.
  const std::string* prelude = nullptr;
};

// For a search planned in one thread. The planner takes a thread's share of a term's matches to be the thread's share
// of all messages, so for a rare term it reads the thread's whole index into a bitmap beside the trigram index's, to
// save fetching the few matches of other threads. But a rare term's matches mostly sit in few threads, and each
// entry of that bitmap costs about a quarter of a fetched row (a few milliseconds for a thread of 5,000 messages,
// against a fraction of one for the term's matches). For this one transaction an index entry is priced higher: a
// rare term is read through the trigram index alone, a frequent one still walks the thread's index newest first,
// and a term between them still meets the thread in a bitmap where the thread is small.
const std::string thread_search_costs = "SELECT set_config('cpu_index_tuple_cost', '0.05', true)";

// The test of a scan that reads rows one by one: whether `column` holds the query ($1), with strpos, about twice as
// fast as the equivalent LIKE. Folding lowers both sides under the column's "C" rules, ASCII letters only, exactly
// as ILIKE does there.
std::string contains_test(std::string_view column, bool fold) {
  return fold ? fmt::format("strpos(lower({}), lower($1::text COLLATE \"C\")) > 0", column)
              : fmt::format("strpos({}, $1::text) > 0", column);
}

SearchStatement search_statement(const std::string& query, const std::optional<std::string>& thread_id,
                                 std::uint32_t limit, const pg_messages::TextStatistics* statistics) {
  const bool windowed = text::char_count(query) >= pg_messages::min_windowed_chars;
  const bool fold = has_ascii_letter(query);
  const std::string cleaned = strip_nul(query);
  // Each scope has statements of its own: a cached plan made for both had to test `$2 IS NULL OR thread_id = $2`
  // row by row instead of reading the thread through its index.
  const auto in_scope = [&thread_id](std::string_view column) {
    return thread_id ? fmt::format("{} = $2", column) : std::string("$2::text IS NULL");
  };
  if (!windowed) {
    // A short query, which trigrams cannot narrow: one walk over the whole scope, newest first, stopping at
    // the limit.
    return SearchStatement{
        .sql = fmt::format("SELECT m.thread_id, (SELECT title FROM threads t WHERE t.id = m.thread_id), m.id, m.author, "
                           "m.created_at_ms, m.text FROM messages m\n"
                           "WHERE m.delivery <> 'streaming' AND {} AND {}\n"
                           "ORDER BY m.id DESC LIMIT $3",
                           contains_test("m.text", fold), in_scope("m.thread_id")),
        .values = pg::params(cleaned, thread_id, limit),
        .planning = Planning::cached,
    };
  }

  const std::string_view like = fold ? "ILIKE" : "LIKE";
  if (statistics && thread_id) {
    // All hits are the thread's: its title is looked up once.
    return SearchStatement{
        .sql = fmt::format("SELECT m.thread_id, (SELECT title FROM threads WHERE id = $2), m.id, m.author, "
                           "m.created_at_ms, m.text FROM messages m\n"
                           "WHERE m.delivery <> 'streaming' AND m.text {} $1 AND m.thread_id = $2\n"
                           "ORDER BY m.id DESC LIMIT $3",
                           like),
        .values = pg::params(pg_messages::like_pattern(cleaned), thread_id, limit),
        .planning = Planning::for_values,
        .prelude = &thread_search_costs,
    };
  }
  if (statistics) {
    auto routed = pg_messages::routed_statement(pg_messages::search_route(*statistics, cleaned, fold, limit), cleaned,
                                                limit);
    return SearchStatement{.sql = std::move(routed.sql),
                           .values = std::move(routed.values),
                           .planning = Planning::cached,
                           .prelude = &pg_messages::generic_plan};
  }

  const std::int64_t window = pg_messages::search_window;
  // One statement, one round trip, planned for its values each time. The first branch reads the window: a
  // subquery with a limit, which the planner neither flattens nor filters inside, so the match test runs on the
  // window's rows as they stream by, newest first, and stops at the limit. The second branch runs only when the
  // window held too few matches and has a boundary (the id of its oldest message; none when the window held the
  // whole scope): the older matches, through the trigram index or a walk down the primary key, whichever the
  // planner expects to cost less for this very pattern (a cached generic plan could walk the key for a rare term,
  // reading every row of the scope). It asks for the whole limit, so that the planner sees a constant; the
  // surplus is dropped by the caller. The titles of older hits come from one join: a lookup per hit scanned the
  // threads table once for each.
  return SearchStatement{
      .sql = fmt::format(
          "WITH hits AS (\n"
          "SELECT w.thread_id, w.id, w.author, w.created_at_ms, w.text FROM (\n"
          "SELECT id, thread_id, author, created_at_ms, delivery, text FROM messages\n"
          "WHERE {scope} ORDER BY id DESC LIMIT {window}) w\n"
          "WHERE w.delivery <> 'streaming' AND {contains} ORDER BY w.id DESC LIMIT $3),\n"
          "boundary AS (\n"
          "SELECT id FROM messages WHERE {scope} ORDER BY id DESC OFFSET {last} LIMIT 1)\n"
          "SELECT h.thread_id, (SELECT title FROM threads t WHERE t.id = h.thread_id),\n"
          "h.id, h.author, h.created_at_ms, h.text FROM hits h\n"
          "UNION ALL\n"
          "SELECT o.thread_id, o.title, o.id, o.author, o.created_at_ms, o.text FROM (\n"
          "SELECT m.thread_id, t.title, m.id, m.author, m.created_at_ms, m.text\n"
          "FROM messages m LEFT JOIN threads t ON t.id = m.thread_id\n"
          "WHERE m.delivery <> 'streaming' AND m.text {like} $4\n"
          "AND {scope_m} AND m.id < (SELECT id FROM boundary)\n"
          "ORDER BY m.id DESC LIMIT $3) o\n"
          "WHERE (SELECT count(*) FROM hits) < $3 AND EXISTS (SELECT 1 FROM boundary)",
          fmt::arg("scope", in_scope("thread_id")), fmt::arg("window", window),
          fmt::arg("contains", contains_test("w.text", fold)), fmt::arg("last", window - 1),
          fmt::arg("like", like), fmt::arg("scope_m", in_scope("m.thread_id"))),
      .values = pg::params(cleaned, thread_id, limit, pg_messages::like_pattern(cleaned)),
      .planning = Planning::for_values,
      .reorder = true,
  };
}

}  // namespace

namespace pg_messages {

std::string like_pattern(std::string_view query) {
  std::string out = "%";
  for (char c : query) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

// The planner's statistics of the texts, when it can tell how many texts a pattern matches: the text column has a
// histogram of at least 100 values (fewer, and PostgreSQL guesses from the pattern alone, which calls every
// three-letter word rare). Rows of kind, value, share: "rows" with the table's size, "wide" with whether trigrams
// hold letters beyond ASCII (pg_trgm takes letters by the database's LC_CTYPE, and under C or POSIX only ASCII
// ones), "bound" for each histogram value but the first and last, "common" for each most common text with its
// share. No row without such statistics.
const std::string text_statistics_query =
    "WITH s AS (\n"
    "SELECT s.histogram_bounds::text::text[] AS bounds, s.most_common_vals::text::text[] AS vals,\n"
    "s.most_common_freqs AS freqs FROM pg_stats s JOIN pg_class c ON c.relname = s.tablename\n"
    "JOIN pg_namespace n ON n.oid = c.relnamespace AND n.nspname = s.schemaname\n"
    "WHERE c.oid = 'messages'::regclass AND s.attname = 'text'\n"
    "AND array_length(s.histogram_bounds, 1) >= 100)\n"
    "SELECT 'rows', (SELECT reltuples FROM pg_class WHERE oid = 'messages'::regclass)::text, NULL FROM s\n"
    "UNION ALL SELECT 'wide', (current_setting('lc_ctype') NOT IN ('C', 'POSIX'))::text, NULL FROM s\n"
    "UNION ALL SELECT 'bound', b.v, NULL FROM s, unnest(s.bounds) WITH ORDINALITY b(v, i)\n"
    "WHERE b.i > 1 AND b.i < array_length(s.bounds, 1)\n"
    "UNION ALL SELECT 'common', u.v, u.f::text FROM s, unnest(s.vals, s.freqs) u(v, f)";

std::shared_ptr<const TextStatistics> statistics_of(const std::vector<pg::Connection::Row>& rows) {
  if (rows.empty()) return nullptr;
  auto out = std::make_shared<TextStatistics>();
  for (const auto& row : rows) {
    const std::string kind = row[0].value_or(std::string());
    const std::string value = row[1].value_or(std::string());
    if (kind == "rows") {
      out->rows = std::max(0.0, std::strtod(value.c_str(), nullptr));
    } else if (kind == "wide") {
      out->wide_words = value == "true";
    } else if (kind == "bound") {
      out->folded_bounds.push_back(text::to_ascii_lower(value));
      out->bounds.push_back(value);
    } else if (kind == "common") {
      out->common.push_back({.text = value,
                             .folded = text::to_ascii_lower(value),
                             .trigrams = {},
                             .share = std::strtod(row[2].value_or(std::string("0")).c_str(), nullptr)});
    }
  }
  for (const auto& bound : out->bounds) out->bound_trigrams.push_back(text_trigrams(bound, out->wide_words));
  for (auto& c : out->common) c.trigrams = text_trigrams(c.text, out->wide_words);
  return out;
}

// Statements of a fixed plan: one made for no value in particular, at the first run on a connection and again
// after the tables' statistics change, instead of a plan for each run's values (the server's own rule keeps
// planning for the values while those plans look cheaper than the one for none).
const std::string generic_plan = "SELECT set_config('plan_cache_mode', 'force_generic_plan', true)";

RoutedStatement routed_statement(SearchRoute route, std::string_view query, std::uint32_t limit) {
  const bool fold = has_ascii_letter(query);
  const std::string cleaned = strip_nul(std::string(query));
  if (route == SearchRoute::trigrams) {
    // All matches through the index, in a subquery that the planner plans on its own (so it cannot walk the key
    // for the ordering instead), the newest `limit` of them sorted out, then their threads' titles.
    return RoutedStatement{
        .sql = fmt::format("SELECT h.thread_id, t.title, h.id, h.author, h.created_at_ms, h.text FROM (\n"
                           "SELECT f.id, f.thread_id, f.author, f.created_at_ms, f.text FROM (\n"
                           "SELECT id, thread_id, author, created_at_ms, text FROM messages\n"
                           "WHERE delivery <> 'streaming' AND text {} $1 OFFSET 0) f\n"
                           "ORDER BY f.id DESC LIMIT $2) h\n"
                           "LEFT JOIN threads t ON t.id = h.thread_id\n"
                           "ORDER BY h.id DESC",
                           fold ? "ILIKE" : "LIKE"),
        .values = pg::params(like_pattern(cleaned), limit),
    };
  }
  // Down the primary key, newest first, each text tested as it comes, until `limit` matches.
  return RoutedStatement{
      .sql = fmt::format("SELECT m.thread_id, t.title, m.id, m.author, m.created_at_ms, m.text\n"
                         "FROM messages m LEFT JOIN threads t ON t.id = m.thread_id\n"
                         "WHERE m.delivery <> 'streaming' AND {}\n"
                         "ORDER BY m.id DESC LIMIT $2",
                         contains_test("m.text", fold)),
      .values = pg::params(cleaned, limit),
  };
}

namespace {

bool word_char(char32_t c, bool wide_words) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return wide_words && text::is_alphanumeric(c);
}

// A run of word characters, lowered as the index lowers it, and whether it starts and whether it ends its text.
struct Word {
  std::u32string chars;
  bool at_start = false;
  bool at_end = false;
};

std::vector<Word> words_of(std::string_view text, bool wide_words) {
  const std::string lowered = wide_words ? text::to_lower(text) : text::to_ascii_lower(text);
  std::vector<Word> out;
  bool in_word = false;
  std::size_t i = 0;
  while (i < lowered.size()) {
    const bool first = i == 0;
    const char32_t c = text::next_char(lowered, i);
    if (!word_char(c, wide_words)) {
      in_word = false;
      continue;
    }
    if (!in_word) out.push_back(Word{.chars = {}, .at_start = first});
    in_word = true;
    out.back().chars += c;
    out.back().at_end = i == lowered.size();
  }
  return out;
}

void add_trigrams(const std::u32string& padded, std::vector<Trigram>& out) {
  for (std::size_t i = 0; i + 3 <= padded.size(); ++i) {
    out.push_back((Trigram{padded[i]} << 42) | (Trigram{padded[i + 1]} << 21) | Trigram{padded[i + 2]});
  }
}

std::vector<Trigram> sorted(std::vector<Trigram> trigrams) {
  std::sort(trigrams.begin(), trigrams.end());
  trigrams.erase(std::unique(trigrams.begin(), trigrams.end()), trigrams.end());
  return trigrams;
}

// The share of texts that `holds` (called with a histogram value's index, or with a common text), weighed as the
// planner weighs a histogram: the share of its values, held between 0.0001 and 0.9999, stands for the texts that
// are not common ones, and each common text counts with its own share.
template <class Holds>
double share_of(const TextStatistics& statistics, std::size_t values, Holds holds) {
  double share = 0;
  if (values > 0) {
    std::size_t hits = 0;
    for (std::size_t n = 0; n < values; ++n) hits += holds(n) ? 1 : 0;
    share = static_cast<double>(hits) / static_cast<double>(values);
  }
  share = std::clamp(share, 0.0001, 0.9999);
  double common = 0;
  double common_hits = 0;
  for (const auto& c : statistics.common) {
    common += c.share;
    if (holds(c)) common_hits += c.share;
  }
  return share * std::max(0.0, 1.0 - common) + common_hits;
}

}  // namespace

std::vector<Trigram> text_trigrams(std::string_view text, bool wide_words) {
  std::vector<Trigram> out;
  for (const auto& word : words_of(text, wide_words)) add_trigrams(U"  " + word.chars + U" ", out);
  return sorted(std::move(out));
}

std::vector<Trigram> pattern_trigrams(std::string_view query, bool wide_words) {
  std::vector<Trigram> out;
  for (const auto& word : words_of(query, wide_words)) {
    add_trigrams(std::u32string(word.at_start ? U"" : U"  ") + word.chars + (word.at_end ? U"" : U" "), out);
  }
  return sorted(std::move(out));
}

double match_share(const TextStatistics& statistics, std::string_view query, bool fold) {
  const std::string folded = fold ? text::to_ascii_lower(query) : std::string();
  const std::string_view needle = fold ? std::string_view(folded) : query;
  const auto& bounds = fold ? statistics.folded_bounds : statistics.bounds;
  struct Holds {
    const std::vector<std::string>& bounds;
    std::string_view needle;
    bool fold;
    bool operator()(std::size_t n) const { return bounds[n].find(needle) != std::string::npos; }
    bool operator()(const TextStatistics::Common& c) const {
      return (fold ? c.folded : c.text).find(needle) != std::string::npos;
    }
  };
  return share_of(statistics, bounds.size(), Holds{bounds, needle, fold});
}

double candidate_share(const TextStatistics& statistics, const std::vector<Trigram>& trigrams) {
  struct Holds {
    const TextStatistics& statistics;
    const std::vector<Trigram>& trigrams;
    bool all_of(const std::vector<Trigram>& held) const {
      return std::includes(held.begin(), held.end(), trigrams.begin(), trigrams.end());
    }
    bool operator()(std::size_t n) const { return all_of(statistics.bound_trigrams[n]); }
    bool operator()(const TextStatistics::Common& c) const { return all_of(c.trigrams); }
  };
  return share_of(statistics, statistics.bound_trigrams.size(), Holds{statistics, trigrams});
}

SearchRoute search_route(const TextStatistics& statistics, std::string_view query, bool fold, std::uint32_t limit) {
  const std::vector<Trigram> trigrams = pattern_trigrams(query, statistics.wide_words);
  if (trigrams.empty()) return SearchRoute::newest_first;
  const double share = match_share(statistics, query, fold);
  const double matches = share * statistics.rows;
  const double candidates = std::max(candidate_share(statistics, trigrams), share) * statistics.rows;
  // The walk stops at the limit's last match, or reads the whole table when there are fewer.
  const double walked = matches <= limit ? statistics.rows : limit / share;
  return index_cost + candidates * fetch_cost <= walked ? SearchRoute::trigrams : SearchRoute::newest_first;
}

}  // namespace pg_messages

// The statistics found last and until when (steady clock, in its ticks) they are trusted; none: not found.
struct PgMessageSearch::Statistics {
  std::mutex mutex;
  std::int64_t until = 0;
  std::shared_ptr<const pg_messages::TextStatistics> texts;
};

PgMessageSearch::PgMessageSearch(PgStore store, std::chrono::milliseconds time_limit)
    : store_(std::move(store)),
      time_limit_(std::to_string(std::max<std::int64_t>(time_limit.count(), 1))),
      statistics_(std::make_shared<Statistics>()) {}

boost::asio::awaitable<Result<std::vector<domain::SearchHit>>> PgMessageSearch::find(
    std::string term, std::optional<std::string> thread_id, std::uint32_t limit) const {
  const std::string query = domain::find::search_term(term);
  if (query.empty()) co_return std::vector<domain::SearchHit>{};
  // Statistics, once there, stay (the autovacuum daemon renews them) and are read again when their time is up;
  // their absence is looked at again by every search, so that the first statistics count at once.
  std::shared_ptr<const pg_messages::TextStatistics> statistics;
  if (text::char_count(query) >= pg_messages::min_windowed_chars) {
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    {
      std::lock_guard lock(statistics_->mutex);
      if (statistics_->until > now) statistics = statistics_->texts;
    }
    if (!statistics) {
      std::vector<Client::Statement> read;
      read.push_back({pg_messages::text_statistics_query, {}});
      auto found = co_await store_.trip_rows(std::move(read));
      if (!found) co_return fail(std::move(found).error());
      statistics = pg_messages::statistics_of(*found);
      if (statistics) {
        std::lock_guard lock(statistics_->mutex);
        statistics_->texts = statistics;
        statistics_->until =
            now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(pg_messages::statistics_trusted)
                      .count();
      }
    }
  }
  // The statement goes out from this loop and its rows are awaited here: no job on the blocking pool. The server
  // stops it at the time limit; a caller that goes away cancels it there (PgStore::trip_rows).
  const SearchStatement statement = search_statement(query, thread_id, limit, statistics.get());
  static const std::string time_limit = "SELECT set_config('statement_timeout', $1, true)";
  std::vector<Client::Statement> statements;
  statements.push_back({time_limit, pg::params(time_limit_)});
  if (statement.prelude) statements.push_back({*statement.prelude, {}});
  statements.push_back({statement.sql, statement.values, statement.planning});
  auto rows = co_await store_.trip_rows(std::move(statements));
  if (!rows && rows.error().kind == ErrorKind::timeout) co_return fail(Error::timeout(std::string(domain::find::kSearchTooSlow)));
  if (!rows) co_return fail(std::move(rows).error());
  std::vector<domain::SearchHit> hits = hits_of(*rows, query);
  if (statement.reorder) {
    // Newest first, whatever order the two branches came back in; every window hit is newer than every older one.
    std::sort(hits.begin(), hits.end(),
              [](const domain::SearchHit& a, const domain::SearchHit& b) { return a.message_id > b.message_id; });
    if (hits.size() > limit) hits.resize(limit);
  }
  co_return hits;
}

}  // namespace tavrel::adapters
