#pragma once
// One PostgreSQL connection: settings parsed from the connection string, a libpqxx connection opened
// through PQconnectdbParams (so a user name can replace the one the string names), its own cache of
// prepared statements, and the cheap check a pooled connection gets before it is handed out again.
// Calls here block; they run on the blocking pool.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/core/result.hpp"

struct pg_conn;
using PGconn = pg_conn;

namespace pqxx {
class broken_connection;
class connection_base;
}

namespace tavrel::adapters::pg {

// `message` with every password it could show replaced by "****": each password `conninfo` gives (the user-info
// password and `password` parameters of a URL, the `password` values of the key=value form; as written and
// percent-decoded) wherever it appears, and the password of any URL or `password=` value in the message itself.
// For every text that may quote a connection string, libpq's own messages among them.
std::string mask_passwords(std::string_view message, std::string_view conninfo);

// The connection string as given (URL or key=value form), checked once, plus the keywords that
// override it when a connection is opened.
class ConnSettings {
 public:
  // A text that libpq cannot read is an error carrying libpq's message, its passwords masked.
  static Result<ConnSettings> parse(std::string_view text);

  // A copy that logs in as `user` (host, port, database, password and the rest stay).
  ConnSettings with_user(std::string user) const;
  // A copy whose connection attempt gives up after `seconds`.
  ConnSettings with_connect_timeout(int seconds) const;

  // Keyword/value pairs for PQconnectdbParams with expand_dbname: the connection string first, as
  // the expanded dbname, then the overrides, which win over what the string says.
  std::vector<std::pair<std::string, std::string>> keywords() const;

  // The value the connection string gives a keyword (none when it gives none).
  std::optional<std::string> value(std::string_view keyword) const;

 private:
  std::string text_;
  std::vector<std::pair<std::string, std::string>> parsed_;
  std::vector<std::pair<std::string, std::string>> overrides_;
};

class Connection {
 public:
  // Opens the connection at once; failure is libpq's message, its passwords masked.
  static Result<std::unique_ptr<Connection>> open(const ConnSettings& settings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pqxx::connection_base& base();

  // The name of the prepared statement for this text, preparing it on first use.
  const std::string& statement(const std::string& sql);
  std::size_t prepared_count() const { return prepared_.size(); }

  // Statements sent together and answered together, in one round trip (libpq's pipeline mode). They run in
  // the order given as one transaction, each with a snapshot of its own taken when it starts, and commit
  // together at the end. The first failure rolls every one of them back and is thrown as the library's
  // exception (broken_connection when the connection is gone). Values are text parameters; none is NULL.
  // A statement is prepared on the connection the first time and runs under that name from then on (a plan the
  // server may cache), or, `for_values`, is planned anew for its values each time it runs.
  enum class Planning { cached, for_values };
  struct Step {
    const std::string* sql;
    std::vector<std::optional<std::string>> values;
    Planning planning = Planning::cached;
  };
  // One row a statement gave back: its values as text, none for NULL.
  using Row = std::vector<std::optional<std::string>>;
  struct Answer {
    std::vector<std::uint64_t> affected;  // the rows each statement inserted, updated or deleted
    std::vector<std::vector<Row>> rows;   // the rows each statement gave back
  };
  Answer in_one_trip(const std::vector<Step>& steps);

  // The same trip for a caller that waits for the answer on its own loop instead of blocking a thread.
  // begin_trip queues the statements and the sync (with `nonblocking`, libpq gives back what the socket does not
  // take at once to flush_trip, which is true once all is sent); read_trip reads what has arrived and returns the
  // answer once the whole of it is in, none while more is to come. They throw as in_one_trip does, a
  // statement's failure only after the whole answer is read. Between read_trip calls that return none, wait for
  // socket() to become readable unless input_waiting() (data already read off the socket by TLS).
  void begin_trip(const std::vector<Step>& steps, bool nonblocking);
  bool flush_trip();
  std::optional<Answer> read_trip();
  bool input_waiting();
  int socket();
  // A trip was begun and its answer not read to the end: the exchange was cut short.
  bool mid_trip() const { return trip_ != nullptr; }
  // The server's cancel of the statement under way (libpq's cancel request): the returned call sends it over a
  // connection of its own and blocks for that round trip, from any thread, also once this connection is closed.
  // A server that is no longer running a statement of this connection ignores it.
  std::function<void()> cancel_request();

  // The recycle check: reads what the server sent (PQconsumeInput) and asks whether the
  // connection is still open (PQstatus). No statement is sent.
  bool still_open();
  // Marks the connection as unusable; the pool throws it away when it comes back.
  void mark_broken() { broken_ = true; }
  bool broken() const { return broken_; }

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);

  struct Trip;
  PGconn* handle();
  pqxx::broken_connection lost(PGconn* raw);

  std::unique_ptr<Impl> impl_;
  std::unique_ptr<Trip> trip_;
  std::unordered_map<std::string, std::string> prepared_;
  std::unordered_map<std::string, std::string> piped_;  // statements prepared by in_one_trip
  std::uint64_t piped_names_ = 0;
  bool broken_ = false;
};

}  // namespace tavrel::adapters::pg
