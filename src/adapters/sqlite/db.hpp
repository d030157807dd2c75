#pragma once
// A thin RAII layer over the SQLite C library: one connection with a small cache of prepared
// statements, statements with checked column reads, and a transaction guard. Errors are values
// carrying the library's own message.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/core/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tavrel::adapters::sqlite {

class Db;

// A prepared statement borrowed from the connection's cache; reset and handed back when it goes.
class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  // Parameters are numbered from 1, as ?1, ?2 ... in the statement text.
  Stmt& bind(int index, std::string_view text);
  Stmt& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Stmt& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Stmt& bind(int index, std::int64_t value);
  Stmt& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Stmt& bind(int index, std::uint32_t value) { return bind(index, static_cast<std::int64_t>(value)); }
  Stmt& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Stmt& bind_null(int index);
  template <class T>
  Stmt& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }

  // Runs one step: true when a row is ready, false when the statement has finished.
  Result<bool> step();
  // Runs the statement to its end, ignoring rows.
  Result<void> run();

  // Column reads by position. A required read fails on NULL or on another storage class.
  bool is_null(int column) const;
  Result<std::string> text(int column) const;
  Result<std::int64_t> int64(int column) const;
  Result<std::optional<std::string>> opt_text(int column) const;
  Result<std::optional<std::int64_t>> opt_int64(int column) const;
  // Lenient read: none for NULL or a value that is not an integer.
  std::optional<std::int64_t> loose_int64(int column) const;

  // Steps to the end, making each row into a value with from_row (const Stmt& -> Result<T>); the first
  // failure, of a step or of a row, is the result.
  template <class FromRow>
  using RowValue = typename std::invoke_result_t<FromRow&, const Stmt&>::value_type;
  template <class FromRow>
  Result<std::vector<RowValue<FromRow>>> rows(FromRow from_row) {
    std::vector<RowValue<FromRow>> out;
    for (;;) {
      auto row = step();
      if (!row) return fail(std::move(row).error());
      if (!*row) return out;
      auto item = from_row(std::as_const(*this));
      if (!item) return fail(std::move(item).error());
      out.push_back(std::move(*item));
    }
  }

 private:
  friend class Db;
  Stmt(Db& db, std::string sql, sqlite3_stmt* stmt) : db_(&db), sql_(std::move(sql)), stmt_(stmt) {}
  Error column_type_error(int column, const char* wanted) const;

  Db* db_;
  std::string sql_;
  sqlite3_stmt* stmt_;
  int bind_rc_ = 0;  // first failed bind, reported by the next step
};

class Db {
 public:
  enum class Access { read_write, read_only };

  // Opens the file, URI names, no library mutex (callers serialise every use of a connection), busy time-out
  // 5000 ms. Read-write creates a missing file; read-only needs it there and refuses every write.
  static Result<Db> open(const std::filesystem::path& path, Access access = Access::read_write);

  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  ~Db();

  // Runs one or more statements without parameters.
  Result<void> exec(std::string_view sql);
  // Runs one statement with its parameters bound in order to ?1, ?2 ...
  template <class... V>
  Result<void> execute(std::string_view sql, const V&... values);
  // A prepared statement, from the cache when one for this text is idle.
  Result<Stmt> prepare(std::string_view sql);

  // Rows changed by the last finished INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // The library's message for the last failure on this connection.
  std::string message() const;
  Error error() const { return Error::internal(message()); }
  sqlite3* handle() const { return db_; }
  bool in_transaction() const;

  static constexpr std::size_t statement_cache_size = 16;
  static constexpr int busy_timeout_ms = 5000;

 private:
  friend class Stmt;
  explicit Db(sqlite3* db) : db_(db) {}
  void give_back(std::string sql, sqlite3_stmt* stmt);
  void close();

  sqlite3* db_ = nullptr;
  std::list<std::pair<std::string, sqlite3_stmt*>> idle_;  // most recently used first
};

template <class... V>
Result<void> Db::execute(std::string_view sql, const V&... values) {
  auto stmt = prepare(sql);
  if (!stmt) return fail(std::move(stmt).error());
  int index = 0;
  (stmt->bind(++index, values), ...);
  return stmt->run();
}

// While it lives, the statements of one connection ask `stop` every `kSteps` steps of the library's virtual machine
// and are interrupted once it answers true: the step under way fails ("interrupted") and so does every later one
// until the watch ends. One watch per connection at a time; `stop` is called on the thread that steps.
class StopWhen {
 public:
  static constexpr int kSteps = 1000;
  StopWhen(Db& db, std::function<bool()> stop);
  ~StopWhen();
  StopWhen(const StopWhen&) = delete;
  StopWhen& operator=(const StopWhen&) = delete;

 private:
  static int check(void* self);
  sqlite3* db_;
  std::function<bool()> stop_;
};

// BEGIN ... COMMIT around a group of statements; rolled back unless committed.
class Transaction {
 public:
  // An immediate transaction takes the write lock at once, so a read-then-write cannot be
  // overtaken by another connection.
  static Result<Transaction> begin(Db& db);
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<void> commit();

 private:
  explicit Transaction(Db& db) : db_(&db) {}
  Db* db_;
};

}  // namespace tavrel::adapters::sqlite
