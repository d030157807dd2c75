#pragma once
// What a store operation does with its pooled connection: prepared statements with positional
// parameters, one-row and many-row reads, and a transaction that rolls back unless committed.
// Library failures are thrown here and turned into error values once, at the edge of the job
// (PgStore::run).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pqxx/nontransaction>
#include <pqxx/result>
#include <pqxx/row>

#include "adapters/postgres/connection.hpp"

namespace tavrel::adapters::pg {

// One statement parameter as text; none is SQL NULL.
struct Param {
  std::optional<std::string> text;
};
using Params = std::vector<Param>;

Param arg(std::string_view text);
inline Param arg(const std::string& text) { return arg(std::string_view(text)); }
inline Param arg(const char* text) { return arg(std::string_view(text)); }
Param arg(std::int64_t value);
inline Param arg(int value) { return arg(static_cast<std::int64_t>(value)); }
inline Param arg(std::uint32_t value) { return arg(static_cast<std::int64_t>(value)); }
Param arg(bool value);
inline Param arg(std::nullopt_t) { return Param{}; }
template <class T>
Param arg(const std::optional<T>& value) {
  return value ? arg(*value) : Param{};
}

template <class... V>
Params params(const V&... values) {
  return Params{arg(values)...};
}

class Client {
 public:
  explicit Client(Connection& conn);

  // All rows, in the order the server sends them.
  pqxx::result query_rows(const std::string& sql, const Params& values = {});
  // All rows of a statement planned for these very values, not prepared: for queries whose best plan
  // depends on the values (a cached generic plan can be far worse, e.g. a LIKE pattern too short for trigrams).
  pqxx::result query_rows_planned(const std::string& sql, const Params& values = {});
  // No row or the one row; a second row is the row-count error.
  std::optional<pqxx::row> query_opt(const std::string& sql, const Params& values = {});
  // Exactly one row.
  pqxx::row query_one(const std::string& sql, const Params& values = {});
  // Rows inserted, updated or deleted.
  std::uint64_t execute(const std::string& sql, const Params& values = {});
  // Statements sent together in one round trip and run in order as one transaction, each seeing what the
  // ones before it did and what others committed before it started; all or nothing. The rows each changed.
  struct Statement {
    const std::string& sql;
    Params values;
    Connection::Planning planning = Connection::Planning::cached;
  };
  std::vector<std::uint64_t> in_one_trip(const std::vector<Statement>& statements);
  // Statements without parameters in one batch, in the simple query protocol (not prepared).
  void batch(const std::string& sql);

  Connection& connection() { return conn_; }

 private:
  pqxx::result run(const std::string& sql, const Params& values);

  Connection& conn_;
  pqxx::nontransaction work_;
};

// The statements as the connection's trip takes them; a value holding NUL is refused (the library's data error).
std::vector<Connection::Step> steps_of(const std::vector<Client::Statement>& statements);

// START TRANSACTION on a client; ROLLBACK when dropped without commit().
class Transaction {
 public:
  explicit Transaction(Client& client);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  std::optional<pqxx::row> query_opt(const std::string& sql, const Params& values = {}) {
    return client_.query_opt(sql, values);
  }
  std::uint64_t execute(const std::string& sql, const Params& values = {}) { return client_.execute(sql, values); }
  void commit();

 private:
  Client& client_;
  bool open_ = true;
};

// Column reads by position.
std::string text_at(const pqxx::row& row, int column);
std::optional<std::string> opt_text_at(const pqxx::row& row, int column);
std::int64_t int_at(const pqxx::row& row, int column);
std::optional<std::int64_t> opt_int_at(const pqxx::row& row, int column);
bool bool_at(const pqxx::row& row, int column);

}  // namespace tavrel::adapters::pg
