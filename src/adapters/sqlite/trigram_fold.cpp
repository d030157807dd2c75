#include "adapters/sqlite/trigram_fold.hpp"

#include <sqlite3.h>

#include <utility>

namespace tavrel::adapters::sqlite {
namespace {

fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  return api;
}

// The byte length of the first `chars` characters of `text` as the tokenizer reads them: a byte from 0xC0 up
// with every continuation byte (0x80 to 0xBF) after it, any other byte alone. For UTF-8 those are its characters;
// other bytes the tokenizer cuts so too (a stray continuation byte belongs to the character before it), and what it
// writes of them reads back the same way.
std::size_t prefix_bytes(std::string_view text, int chars) {
  std::size_t i = 0;
  for (int n = 0; n < chars && i < text.size(); ++n) {
    if (static_cast<unsigned char>(text[i++]) < 0xC0) continue;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

}  // namespace

Result<TrigramFold> TrigramFold::open(Db& db) {
  fts5_api* fts5 = fts5_of(db.handle());
  if (!fts5) return fail(Error::internal("the full-text module is missing"));
  void* context = nullptr;
  auto api = std::make_unique<fts5_tokenizer>();
  if (fts5->xFindTokenizer(fts5, "trigram", &context, api.get()) != SQLITE_OK) {
    return fail(Error::internal("the trigram tokenizer is missing"));
  }
  Fts5Tokenizer* made = nullptr;
  if (api->xCreate(context, nullptr, 0, &made) != SQLITE_OK || !made) {
    return fail(Error::internal("the trigram tokenizer did not start"));
  }
  return TrigramFold(std::move(api), made);
}

TrigramFold::TrigramFold(std::unique_ptr<fts5_tokenizer> api, Fts5Tokenizer* tokenizer)
    : api_(std::move(api)), tokenizer_(tokenizer) {}

TrigramFold::TrigramFold(TrigramFold&& other) noexcept
    : api_(std::move(other.api_)), tokenizer_(std::exchange(other.tokenizer_, nullptr)) {}

TrigramFold::~TrigramFold() {
  if (tokenizer_) api_->xDelete(tokenizer_);
}

template <class Each>
void TrigramFold::tokenize(std::string_view text, Each each) const {
  auto call = [](void* context, int, const char* token, int size, int start, int) -> int {
    (*static_cast<Each*>(context))(std::string_view(token, static_cast<std::size_t>(size)),
                                   static_cast<std::size_t>(start));
    return SQLITE_OK;
  };
  api_->xTokenize(tokenizer_, &each, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()), call);
}

std::string TrigramFold::fold(std::string_view text) const {
  // Each trigram starts one character after the one before: the first character of each, then the rest of the
  // last, spell the whole text.
  std::string out;
  out.reserve(text.size());
  std::string last_kept;
  tokenize(text, [&](std::string_view token, std::size_t) {
    const std::size_t first = prefix_bytes(token, 1);
    out.append(token.substr(0, first));
    last_kept.assign(token.substr(first));
  });
  out += last_kept;
  return out;
}

std::vector<TrigramFold::Trigram> TrigramFold::trigrams(std::string_view text) const {
  std::vector<Trigram> out;
  tokenize(text, [&](std::string_view token, std::size_t start) {
    const std::string_view rest = text.substr(start);
    out.push_back(Trigram{std::string(token), rest.substr(0, prefix_bytes(rest, 3))});
  });
  return out;
}

}  // namespace tavrel::adapters::sqlite
