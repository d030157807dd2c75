#include "adapters/sqlite/message_search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>

#include "adapters/sqlite/trigram_fold.hpp"
#include "domain/search/find.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters {
namespace {

using sqlite::Db;
using sqlite::Stmt;
using sqlite_messages::Accept;

// How an indexed search reaches its rows.
//  - from_matches: takes every row the index matches and sorts them by id; costs a lookup and a place in the
//    sort per match, so it suits terms that few messages contain.
//  - walk_by_id: walks the messages newest id first, a window of rows at a time, and asks the index once per
//    window which rows of the window's rowid range match; costs about one index row per message walked, so it
//    suits terms that many contain. Messages are mostly stored in id order, so a window's rowid range holds
//    few rows beyond its own; when it holds more the walk only reads more matches, its answer stays exact.
//    (Asking the index about one message at a time costs a whole index lookup per message, far more than
//    reading a match, and more the further into the index's list of matches the message lies.)
enum class SearchPlan { from_matches, walk_by_id };

// Taking one match through from_matches costs about as much as walking this many rows (measured with the
// trigram index on sixty thousand messages: the id-index rows and the index's matches in range read by the
// walk, against the matches looked up and sorted).
constexpr double match_cost = 8;

// The walk's first window holds this many rows per hit asked for (at least min_window); each next window is
// window_growth times the one before, up to max_window.
constexpr std::int64_t first_window_per_hit = 4;
constexpr std::int64_t min_window = 64;
constexpr std::int64_t window_growth = 4;
constexpr std::int64_t max_window = std::int64_t{1} << 20;

Result<std::int64_t> count_of(Stmt& q) {
  auto row = q.step();
  if (!row) return fail(std::move(row).error());
  if (!*row) return 0;
  return q.int64(0);
}

// Picks the cheaper plan from the size of the walk and the number of matches, counting matches
// only up to the point where the answer is clear.
Result<SearchPlan> choose_plan(Db& db, const std::string& phrase, const std::optional<std::string>& thread_id,
                               std::uint32_t limit) {
  auto size = db.prepare(thread_id ? "SELECT count(*) FROM messages WHERE thread_id=?1"
                                   : "SELECT coalesce(max(rowid), 0) FROM messages");
  if (!size) return fail(std::move(size).error());
  if (thread_id) size->bind(1, *thread_id);
  auto walked = count_of(*size);
  if (!walked) return fail(std::move(walked).error());
  // Walking a thread can cost every row of it; walking all messages ends after about
  // limit * messages / matches rows.
  const double rows = static_cast<double>(std::max<std::int64_t>(*walked, 1));
  const double threshold = thread_id ? rows / match_cost : std::sqrt(std::max(limit, 1u) * rows / match_cost);
  const auto cap = static_cast<std::int64_t>(std::min(threshold, 1e15)) + 1;
  auto matches =
      db.prepare("SELECT count(*) FROM (SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1 LIMIT ?2)");
  if (!matches) return fail(std::move(matches).error());
  matches->bind(1, phrase).bind(2, cap);
  auto found = count_of(*matches);
  if (!found) return fail(std::move(found).error());
  return static_cast<double>(*found) > threshold ? SearchPlan::walk_by_id : SearchPlan::from_matches;
}

struct WalkedRow {
  std::int64_t rowid = 0;
  std::string id;
};

// The next `window` messages (of the thread, when given) in descending id order, below `below` when given.
Result<std::vector<WalkedRow>> walk_window(Db& db, const std::optional<std::string>& thread_id,
                                           const std::optional<std::string>& below, std::int64_t window) {
  constexpr std::string_view newest = "SELECT rowid, id FROM messages ORDER BY id DESC LIMIT ?1";
  constexpr std::string_view older = "SELECT rowid, id FROM messages WHERE id < ?2 ORDER BY id DESC LIMIT ?1";
  constexpr std::string_view newest_in_thread =
      "SELECT rowid, id FROM messages WHERE thread_id = ?2 ORDER BY id DESC LIMIT ?1";
  constexpr std::string_view older_in_thread =
      "SELECT rowid, id FROM messages WHERE thread_id = ?2 AND id < ?3 ORDER BY id DESC LIMIT ?1";
  auto q = db.prepare(thread_id ? (below ? older_in_thread : newest_in_thread) : (below ? older : newest));
  if (!q) return fail(std::move(q).error());
  q->bind(1, window);
  if (thread_id) {
    q->bind(2, *thread_id);
    if (below) q->bind(3, *below);
  } else if (below) {
    q->bind(2, *below);
  }
  return q->rows([](const Stmt& row) -> Result<WalkedRow> {
    auto rowid = row.int64(0);
    if (!rowid) return fail(std::move(rowid).error());
    auto id = row.text(1);
    if (!id) return fail(std::move(id).error());
    return WalkedRow{*rowid, std::move(*id)};
  });
}

// The rowids from `first` to `last` that the phrase matches, in ascending order.
Result<std::vector<std::int64_t>> matches_between(Db& db, const std::string& phrase, std::int64_t first,
                                                  std::int64_t last) {
  auto q = db.prepare(
      "SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1 AND rowid >= ?2 AND rowid <= ?3 ORDER BY rowid");
  if (!q) return fail(std::move(q).error());
  q->bind(1, phrase).bind(2, first).bind(3, last);
  return q->rows([](const Stmt& row) { return row.int64(0); });
}

// The rowids of the newest `limit` matching messages, newest id first, reached by walk_by_id; with `accept`,
// only the matches it takes.
Result<std::vector<std::int64_t>> walk_matches(Db& db, const std::string& phrase,
                                               const std::optional<std::string>& thread_id, std::uint32_t limit,
                                               const Accept* accept = nullptr) {
  std::vector<std::int64_t> hits;
  std::optional<std::string> below;
  std::int64_t window = std::max(min_window, first_window_per_hit * static_cast<std::int64_t>(limit));
  while (hits.size() < limit) {
    auto rows = walk_window(db, thread_id, below, window);
    if (!rows) return fail(std::move(rows).error());
    if (rows->empty()) break;
    auto [low, high] = std::minmax_element(rows->begin(), rows->end(),
                                           [](const WalkedRow& a, const WalkedRow& b) { return a.rowid < b.rowid; });
    auto matched = matches_between(db, phrase, low->rowid, high->rowid);
    if (!matched) return fail(std::move(matched).error());
    // The window's matches in the walk's order.
    std::vector<std::int64_t> in_window;
    for (const auto& row : *rows) {
      if (std::binary_search(matched->begin(), matched->end(), row.rowid)) in_window.push_back(row.rowid);
    }
    TAVREL_TRY(sqlite_messages::take_matches(in_window, accept, limit, hits));
    if (static_cast<std::int64_t>(rows->size()) < window) break;
    below = std::move(rows->back().id);
    window = std::min(window * window_growth, max_window);
  }
  return hits;
}

// What SQLite's lower() changes: the ASCII capitals. A term without an ASCII letter is the same after
// lower(), and a lowered text holds it exactly where the text itself does (lower() keeps every other byte and
// the length), so such a term is looked for in the text as it is, instead of in a lowered copy made of every
// text the scan passes.
bool has_ascii_letter(std::string_view term) {
  return std::any_of(term.begin(), term.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// The columns of a hit, as hit_from_row reads them.
constexpr std::string_view hit_columns = "m.thread_id, t.title, m.id, m.author, m.created_at_ms, m.text";

Result<domain::SearchHit> hit_from_row(const Stmt& row, const std::string& term) {
  auto tid = row.text(0);
  if (!tid) return fail(std::move(tid).error());
  auto title = row.text(1);
  if (!title) return fail(std::move(title).error());
  auto mid = row.text(2);
  if (!mid) return fail(std::move(mid).error());
  auto author = row.text(3);
  if (!author) return fail(std::move(author).error());
  auto created = row.int64(4);
  if (!created) return fail(std::move(created).error());
  auto body = row.text(5);
  if (!body) return fail(std::move(body).error());
  return domain::SearchHit{
      .thread_id = std::move(*tid),
      .thread_title = std::move(*title),
      .message_id = std::move(*mid),
      .author = std::move(*author),
      .created_at_ms = *created,
      .snippet = domain::find::snippet(*body, term),
  };
}

// The hits of a walk, read row by row in the walk's order.
Result<std::vector<domain::SearchHit>> read_hits(Db& db, const std::vector<std::int64_t>& rowids,
                                                 const std::string& term) {
  std::vector<domain::SearchHit> hits;
  hits.reserve(rowids.size());
  static const std::string by_rowid =
      fmt::format("SELECT {} FROM messages m JOIN threads t ON t.id = m.thread_id WHERE m.rowid = ?1", hit_columns);
  for (auto rowid : rowids) {
    auto q = db.prepare(by_rowid);
    if (!q) return fail(std::move(q).error());
    q->bind(1, rowid);
    auto found = q->rows([&term](const Stmt& row) { return hit_from_row(row, term); });
    if (!found) return fail(std::move(found).error());
    for (auto& hit : *found) hits.push_back(std::move(hit));
  }
  return hits;
}

// The hits of one statement that picks the rowids of at most ?3 messages (?1 what to look for, ?2 the thread
// or NULL); the rows are chosen by rowid first and read whole only for the hits.
Result<std::vector<domain::SearchHit>> hits_of(Db& db, std::string_view pick, const std::string& needle,
                                               const std::string& term, const std::optional<std::string>& thread_id,
                                               std::uint32_t limit) {
  auto q = db.prepare(pick);
  if (!q) return fail(std::move(q).error());
  q->bind(1, needle).bind(2, thread_id).bind(3, limit);
  return q->rows([&term](const Stmt& row) { return hit_from_row(row, term); });
}

std::string hits_around(std::string_view pick) {
  return fmt::format(
      "SELECT {} FROM ({}) AS top JOIN messages m ON m.rowid = top.r JOIN threads t ON t.id = m.thread_id "
      "ORDER BY m.id DESC",
      hit_columns, pick);
}

// The scan for short terms. It folds ASCII letters only (SQLite's lower); the trigram index folds case itself.
Result<std::vector<domain::SearchHit>> scan_hits(Db& db, const std::string& term,
                                                 const std::optional<std::string>& thread_id, std::uint32_t limit) {
  static const std::string folded = hits_around(
      "SELECT rowid AS r FROM messages WHERE delivery <> 'streaming' AND instr(lower(text), lower(?1)) > 0 "
      "AND (?2 IS NULL OR thread_id = ?2) ORDER BY id DESC LIMIT ?3");
  static const std::string as_is = hits_around(
      "SELECT rowid AS r FROM messages WHERE delivery <> 'streaming' AND instr(text, ?1) > 0 "
      "AND (?2 IS NULL OR thread_id = ?2) ORDER BY id DESC LIMIT ?3");
  return hits_of(db, has_ascii_letter(term) ? folded : as_is, term, term, thread_id, limit);
}

// When a search gives up: its caller has gone, or its time is up (from when its job began).
struct SearchStop {
  std::atomic<bool> gone = false;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  bool expired() const { return std::chrono::steady_clock::now() >= deadline; }
  bool now() const { return gone.load(std::memory_order_relaxed) || expired(); }
};

Error stopped(const SearchStop& stop) {
  return stop.gone ? Error::internal("search stopped: its caller has gone")
                   : Error::timeout(std::string(domain::find::kSearchTooSlow));
}

// ---- long terms ----
// A phrase of the index costs a lookup in every segment of the index for each of its trigrams, and memory for each
// of them while it runs: tens of kilobytes and a good part of a millisecond per trigram at twenty thousand
// messages. A long term is looked up instead by a few of its rarest trigrams (all must be in a message that holds
// the term), and each message found is then checked for the whole term, folded as the index folds it.

// Terms of more trigrams than this go the long way.
constexpr std::size_t max_phrase_trigrams = 16;
// How many of a long term's distinct trigrams are weighed (spread over the term), and how many of the rarest are
// looked up together. A trigram is counted only up to count_cap messages: past that it narrows too little to
// matter which.
constexpr std::size_t weighed_trigrams = 16;
constexpr std::size_t picked_trigrams = 4;
constexpr std::int64_t count_cap = 1000;

struct LongTerm {
  std::string folded;      // the term as the index folds it
  std::string expression;  // the picked trigrams, each a phrase of the index, all of them required
  bool impossible = false;  // a trigram no message holds: nothing matches
};

Result<LongTerm> long_term(Db& db, const sqlite::TrigramFold& fold, const std::string& term, const SearchStop& stop) {
  LongTerm out;
  out.folded = fold.fold(term);
  std::vector<sqlite::TrigramFold::Trigram> distinct;
  for (auto& t : fold.trigrams(term)) {
    const bool seen = std::any_of(distinct.begin(), distinct.end(),
                                  [&](const sqlite::TrigramFold::Trigram& d) { return d.folded == t.folded; });
    if (!seen) distinct.push_back(std::move(t));
  }
  std::vector<const sqlite::TrigramFold::Trigram*> weighed;
  for (std::size_t i = 0; i < std::min(distinct.size(), weighed_trigrams); ++i) {
    weighed.push_back(&distinct[i * distinct.size() / std::min(distinct.size(), weighed_trigrams)]);
  }
  // The counts of the rarest so far; each next trigram is counted only as far as it could still be among them.
  std::vector<std::pair<std::int64_t, const sqlite::TrigramFold::Trigram*>> rarest;
  for (const auto* t : weighed) {
    if (stop.now()) return fail(stopped(stop));
    const std::int64_t cap = rarest.size() < picked_trigrams ? count_cap : rarest.back().first;
    auto q = db.prepare("SELECT count(*) FROM (SELECT 1 FROM messages_fts WHERE messages_fts MATCH ?1 LIMIT ?2)");
    if (!q) return fail(std::move(q).error());
    q->bind(1, sqlite_messages::fts_phrase(t->piece)).bind(2, cap);
    auto found = count_of(*q);
    if (!found) return fail(std::move(found).error());
    if (*found == 0) {
      out.impossible = true;
      return out;
    }
    if (rarest.size() == picked_trigrams && *found >= rarest.back().first) continue;
    rarest.emplace_back(*found, t);
    std::stable_sort(rarest.begin(), rarest.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (rarest.size() > picked_trigrams) rarest.pop_back();
  }
  for (const auto& [count, t] : rarest) {
    if (!out.expression.empty()) out.expression += " AND ";
    out.expression += sqlite_messages::fts_phrase(t->piece);
  }
  return out;
}

// The hits of a long term: the rows its picked trigrams find, each checked for the whole term.
Result<std::vector<domain::SearchHit>> long_term_hits(Db& db, const std::string& term,
                                                      const std::optional<std::string>& thread_id,
                                                      std::uint32_t limit, const SearchStop& stop) {
  auto fold = sqlite::TrigramFold::open(db);
  if (!fold) return fail(std::move(fold).error());
  auto looked = long_term(db, *fold, term, stop);
  if (!looked) return fail(std::move(looked).error());
  if (looked->impossible) return std::vector<domain::SearchHit>{};
  const Accept accept = [&](std::int64_t rowid) -> Result<bool> {
    if (stop.now()) return fail(stopped(stop));
    auto q = db.prepare("SELECT text FROM messages WHERE rowid = ?1");
    if (!q) return fail(std::move(q).error());
    q->bind(1, rowid);
    auto row = q->step();
    if (!row) return fail(std::move(row).error());
    if (!*row) return false;
    auto text = q->text(0);
    if (!text) return fail(std::move(text).error());
    return fold->fold(*text).find(looked->folded) != std::string::npos;
  };
  auto plan = choose_plan(db, looked->expression, thread_id, limit);
  if (!plan) return fail(std::move(plan).error());
  std::vector<std::int64_t> rowids;
  if (*plan == SearchPlan::from_matches) {
    // Few rows: all of them, newest first, checked until the limit.
    auto q = db.prepare(
        "SELECT rowid FROM messages WHERE rowid IN (SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1) "
        "AND (?2 IS NULL OR thread_id = ?2) ORDER BY id DESC");
    if (!q) return fail(std::move(q).error());
    q->bind(1, looked->expression).bind(2, thread_id);
    auto found = q->rows([](const Stmt& row) { return row.int64(0); });
    if (!found) return fail(std::move(found).error());
    TAVREL_TRY(sqlite_messages::take_matches(*found, &accept, limit, rowids));
  } else {
    auto walked = walk_matches(db, looked->expression, thread_id, limit, &accept);
    if (!walked) return fail(std::move(walked).error());
    rowids = std::move(*walked);
  }
  return read_hits(db, rowids, term);
}

Result<std::vector<domain::SearchHit>> run_search(Db& db, const std::string& term,
                                                  const std::optional<std::string>& thread_id, std::uint32_t limit,
                                                  const SearchStop& stop) {
  if (stop.now()) return fail(stopped(stop));
  const std::size_t chars = text::char_count(term);
  if (chars < sqlite_messages::min_indexed_term_chars) return scan_hits(db, term, thread_id, limit);
  if (chars - 2 > max_phrase_trigrams) return long_term_hits(db, term, thread_id, limit, stop);
  const std::string phrase = sqlite_messages::fts_phrase(term);
  auto plan = choose_plan(db, phrase, thread_id, limit);
  if (!plan) return fail(std::move(plan).error());
  if (*plan == SearchPlan::from_matches) {
    static const std::string from_matches = hits_around(
        "SELECT rowid AS r FROM messages WHERE rowid IN (SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1) "
        "AND (?2 IS NULL OR thread_id = ?2) ORDER BY id DESC LIMIT ?3");
    return hits_of(db, from_matches, phrase, term, thread_id, limit);
  }
  auto rowids = walk_matches(db, phrase, thread_id, limit);
  if (!rowids) return fail(std::move(rowids).error());
  return read_hits(db, *rowids, term);
}

}  // namespace

namespace sqlite_messages {

std::string fts_phrase(std::string_view term) {
  std::string out = "\"";
  for (char c : term) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

Result<void> take_matches(const std::vector<std::int64_t>& matches, const Accept* accept, std::uint32_t limit,
                          std::vector<std::int64_t>& hits) {
  for (auto rowid : matches) {
    if (hits.size() >= limit) break;
    if (accept) {
      auto taken = (*accept)(rowid);
      if (!taken) return fail(std::move(taken).error());
      if (!*taken) continue;
    }
    hits.push_back(rowid);
  }
  return ok();
}

}  // namespace sqlite_messages

SqliteMessageSearch::SqliteMessageSearch(SqliteStore store, std::chrono::milliseconds time_limit,
                                         sqlite_messages::SearchHooks hooks)
    : store_(std::move(store)), time_limit_(time_limit), hooks_(std::move(hooks)) {}

boost::asio::awaitable<Result<std::vector<domain::SearchHit>>> SqliteMessageSearch::find(
    std::string term, std::optional<std::string> thread_id, std::uint32_t limit) const {
  std::string trimmed = domain::find::search_term(term);
  if (trimmed.empty()) co_return std::vector<domain::SearchHit>{};
  // A caller that goes away (its request cancelled) leaves through here, and the job's statements stop with it.
  auto stop = std::make_shared<SearchStop>();
  struct Leave {
    std::shared_ptr<SearchStop> stop;
    ~Leave() { stop->gone = true; }
  } leave{stop};
  auto job = [term = std::move(trimmed), thread_id = std::move(thread_id), limit, stop, time_limit = time_limit_,
              hook = hooks_.job_start](Db& db) -> Result<std::vector<domain::SearchHit>> {
    stop->deadline = std::chrono::steady_clock::now() + time_limit;
    const sqlite::StopWhen watch(db, [&s = *stop] { return s.now(); });
    if (hook) hook(stop->gone);
    auto hits = run_search(db, term, thread_id, limit, *stop);
    if (!hits && stop->now()) return fail(stopped(*stop));
    return hits;
  };
  co_return co_await store_.reading(std::move(job));
}

}  // namespace tavrel::adapters
