#pragma once
// Text as the search index's trigram tokenizer sees it: the index keeps every run of three characters, each
// character lowered by the full-text module's own case folding. A term is in a text, as the index matches a
// phrase, exactly when the term's folded characters stand together in the text's folded characters, so a match
// can be checked here without the index, the same way.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/sqlite/db.hpp"
#include "support/core/result.hpp"

struct Fts5Tokenizer;
struct fts5_tokenizer;

namespace tavrel::adapters::sqlite {

class TrigramFold {
 public:
  // The trigram tokenizer of the connection's full-text module (case folded, as the search table uses it).
  static Result<TrigramFold> open(Db& db);
  TrigramFold(TrigramFold&& other) noexcept;
  TrigramFold& operator=(TrigramFold&&) = delete;
  TrigramFold(const TrigramFold&) = delete;
  ~TrigramFold();

  // The text's characters as the index folds them, up to a NUL (where the tokenizer stops); empty for a text of
  // fewer than three characters, which holds no trigram.
  std::string fold(std::string_view text) const;

  // The text's trigrams in order: as the index keeps them, and the piece of `text` each comes from.
  struct Trigram {
    std::string folded;
    std::string_view piece;
  };
  std::vector<Trigram> trigrams(std::string_view text) const;

 private:
  TrigramFold(std::unique_ptr<fts5_tokenizer> api, Fts5Tokenizer* tokenizer);
  template <class Each>
  void tokenize(std::string_view text, Each each) const;

  std::unique_ptr<fts5_tokenizer> api_;  // the tokenizer's functions
  Fts5Tokenizer* tokenizer_;
};

}  // namespace tavrel::adapters::sqlite
