// The search text: the caller's term as a search takes it and as the SQLite store hands it to its full-text index
// (one FTS5 phrase, matched against an index of the store's own shape), the piece of a message each result shows,
// and the index's own case folding that long terms are checked with. The first byte picks the reader; for a
// snippet the rest is the message, up to a NUL, then the query.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/sqlite/db.hpp"
#include "adapters/sqlite/message_search.hpp"
#include "adapters/sqlite/trigram_fold.hpp"
#include "domain/search/find.hpp"
#include "quiet_log.hpp"
#include "support/core/text.hpp"

namespace {

using namespace tavrel;

const adapters::sqlite::TrigramFold& trigram_fold() {
  static adapters::sqlite::Db db = [] {
    auto opened = adapters::sqlite::Db::open(":memory:");
    if (!opened) std::abort();
    return std::move(*opened);
  }();
  static const adapters::sqlite::TrigramFold fold = [] {
    auto opened = adapters::sqlite::TrigramFold::open(db);
    if (!opened) std::abort();
    return std::move(*opened);
  }();
  return fold;
}

// An index of the store's messages_fts shape, with one row, that phrases are matched against.
adapters::sqlite::Db& phrase_index() {
  static adapters::sqlite::Db db = [] {
    auto opened = adapters::sqlite::Db::open(":memory:");
    if (!opened) std::abort();
    if (!opened->execute("CREATE VIRTUAL TABLE messages_fts USING fts5(text, message_id UNINDEXED, "
                         "tokenize='trigram')") ||
        !opened->execute("INSERT INTO messages_fts (text, message_id) VALUES ('회의는 \"내일\" 10시', 'm1')"))
      std::abort();
    return std::move(*opened);
  }();
  return db;
}

// The term back from its phrase: the quotes around it taken off, each doubled quote inside made one again; none
// when the phrase is not so shaped.
std::optional<std::string> unquoted(std::string_view phrase) {
  if (phrase.size() < 2 || phrase.front() != '"' || phrase.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < phrase.size(); ++i) {
    if (phrase[i] == '"' && (i + 2 >= phrase.size() || phrase[++i] != '"')) return std::nullopt;
    out += phrase[i];
  }
  return out;
}

// Whether `shown` is a piece of `text`, with a "…" before it, after it, or both.
bool piece_of(std::string_view shown, std::string_view text) {
  constexpr std::string_view kCut = "…";
  for (const bool before : {false, true}) {
    for (const bool after : {false, true}) {
      std::string_view piece = shown;
      if (before && !piece.starts_with(kCut)) continue;
      if (before) piece.remove_prefix(kCut.size());
      if (after && !piece.ends_with(kCut)) continue;
      if (after) piece.remove_suffix(kCut.size());
      if (text.find(piece) != std::string_view::npos) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const auto term = domain::find::search_term(input);
      if (term.find('\0') != std::string::npos || text::trim(term).size() != term.size()) __builtin_trap();
      // The phrase is the whole term and nothing else: the index reads it as a phrase, never as its own syntax.
      const std::string phrase = adapters::sqlite_messages::fts_phrase(term);
      if (unquoted(phrase) != term) __builtin_trap();
      auto q = phrase_index().prepare("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH ?1");
      if (!q) std::abort();
      q->bind(1, phrase);
      if (!q->step()) __builtin_trap();
      break;
    }
    case 1: {
      const auto nul = input.find('\0');
      const auto text = input.substr(0, nul);
      const auto query = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
      if (!piece_of(domain::find::snippet(text, query), text)) __builtin_trap();
      break;
    }
    default: {
      // Each trigram folds as the whole text does there, and comes from the text.
      const auto& fold = trigram_fold();
      const auto folded = fold.fold(input);
      for (const auto& trigram : fold.trigrams(input)) {
        if (trigram.piece.data() < input.data() || trigram.piece.data() + trigram.piece.size() > input.data() + input.size())
          __builtin_trap();
        if (fold.fold(trigram.piece) != trigram.folded) __builtin_trap();
        if (folded.find(trigram.folded) == std::string::npos) __builtin_trap();
      }
      break;
    }
  }
  return 0;
}
