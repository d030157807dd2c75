#pragma once
// The PostgreSQL store: one connection pool shared by the five store ports. Every operation takes a
// place in the pool (waiting asynchronously), then runs as one job on the blocking pool on its own
// connection, or, for the hottest ones, as one round trip awaited on the caller's loop. A write runs to its end
// for its caller, as SQLite's do; a read may be abandoned. The schema is brought up to date at connect, before the
// pool exists.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <pqxx/row>

#include "adapters/postgres/client.hpp"
#include "adapters/postgres/connection.hpp"
#include "adapters/postgres/pool.hpp"
#include "app/onboarding/channels.hpp"
#include "app/ports/stores.hpp"
#include "domain/chat/message.hpp"
#include "domain/chat/thread.hpp"
#include "support/async/async_clock.hpp"
#include "support/async/blocking.hpp"
#include "support/core/result.hpp"

namespace tavrel::adapters {

namespace pg_store {

// The columns every statement that gives back whole threads selects, in row_to_thread's order.
inline constexpr std::string_view THREAD_COLUMNS =
    "id, title, state, preview, updated_at_ms, message_count, archived, pinned, channel, alias, read_at_ms, unread";

// The columns every statement that gives back whole messages selects. The text of a streaming answer
// is its stored text followed by its pieces.
inline constexpr std::string_view MESSAGE_COLUMNS =
    "id, thread_id, author, CASE WHEN delivery = 'streaming' THEN text || COALESCE((SELECT string_agg(k.text, '' "
    "ORDER BY k.seq) FROM message_chunks k WHERE k.message_id = messages.id), '') ELSE text END, delivery, "
    "created_at_ms, attachments::text, elapsed_ms, context_tokens, context_pct, tokens_in, tokens_cached, "
    "tokens_out, cost_micros, tool_turns";

std::string_view state_text(domain::ThreadState state);
std::string_view author_text(domain::Author author);
std::string_view delivery_text(domain::Delivery delivery);

domain::Thread row_to_thread(const pqxx::row& row);
domain::Message row_to_message(const pqxx::row& row);
// The usage columns from `first` on (input, cached, output, cost, tool turns): none when input is NULL.
std::optional<domain::Usage> usage_at(const pqxx::row& row, int first);

// Texts that go into the store with every NUL replaced by U+FFFD; a text without NUL is handed back as it is.
std::string strip_nul(std::string text);

// Locks a thread's row ($1) for the rest of the transaction. Every transaction that writes rows of a thread takes
// that lock before any of its messages' or queued items' rows, as a delete of the thread does (its row, then, by
// the cascade, the rest): two such transactions then wait for each other in one order and never deadlock.
inline const std::string thread_lock = "SELECT 1 FROM threads WHERE id=$1 FOR NO KEY UPDATE";

// An attachment id list as stored: a compact JSON array of strings; back from the stored text, with an
// empty list for a text that is not such an array.
std::string id_list_text(const std::vector<std::string>& ids);
std::vector<std::string> id_list_from_text(std::string_view text);

// The pauses between connect attempts: the first, doubled each time up to the cap, for at most
// `retries` retries.
struct ConnectRetry {
  std::int64_t first_wait_ms = 1000;
  std::int64_t max_wait_ms = 30000;
  int retries = 8;
};

// The start-up failure of a database without pg_trgm that `user` may not install there: names the database and
// the statement that installs it.
Error without_trigrams(std::string_view database, std::string_view user, std::string_view cause);

// What a failed `CREATE EXTENSION pg_trgm` means for the start: a refused permission or an extension the server
// does not have gives without_trigrams (no retry mends either); anything else (a connection lost on the way,
// another start that installed it at the same moment) is the job's error, retried like any connection fault.
Error trigram_install_failure(const std::exception& e, std::string_view database, std::string_view user);

// A value of the connection string that libpq reads only when it connects and that no retry can mend: an
// `sslmode`, `gssencmode`, `channel_binding`, `target_session_attrs` or TLS protocol version it does not know, or a
// number setting (`connect_timeout`, the keepalives, `tcp_user_timeout`) that is no number. The settings error
// that names it, in libpq's words, the string's passwords masked; none when every such value reads.
std::optional<Error> unusable_setting(const pg::ConnSettings& settings, std::string_view conninfo);

// Tests: calls made at chosen points of the store's work, never set by the hub itself.
struct StoreHooks {
  // At the start-up migration, right before pg_trgm is installed; may throw.
  std::function<void()> before_extension_install;
  // On the blocking pool, right before the cancel of an abandoned read's statements (or of a cut start's migration)
  // goes out to the server.
  std::function<void()> before_cancel;
};

// The failure of a job, as the error the store hands back.
Error job_error(const std::exception& e);

}  // namespace pg_store

class PgStore {
 public:
  // A store without a pool, only so that a pending connect can hold a result; use one from connect().
  PgStore() = default;

  // Reads the connection string (a text that does not parse fails at once), brings the schema up to
  // date as `owner` when given (retried with pauses on `clock`), then builds the pool. No pooled
  // connection is opened here. `hooks` stay with the store.
  static boost::asio::awaitable<Result<PgStore>> connect(std::string url, std::optional<std::string> owner,
                                                         std::shared_ptr<async::AsyncClock> clock,
                                                         pg_store::ConnectRetry retry = {},
                                                         pg::PoolSettings pool = {},
                                                         pg_store::StoreHooks hooks = {});

  // Applies the pending migrations on a connection of its own, under the migration lock, after installing pg_trgm
  // when the database lacks it (an `unavailable` error when the user may not). Blocks.
  static Result<void> migrate(const pg::ConnSettings& settings, const pg_store::StoreHooks& hooks = {});

  // Five port handles on this one pool.
  app::Stores stores(std::shared_ptr<const app::onboarding::ChannelList> channels) const;

  // Runs `job(client)` on a pooled connection as one job on the blocking pool and returns its Result. For jobs that
  // write: a caller cancelled while the job runs resumes (with the cancellation) only once the job has ended, since
  // the caller may hold a lock of its own over the write (a thread's turn, a list's validators) and lets it go then.
  // What the job throws becomes the error; a connection left broken is thrown away.
  template <class F>
  auto run(F job) const -> boost::asio::awaitable<std::invoke_result_t<F&, pg::Client&>> {
    co_return co_await on_connection(std::move(job), Waits::to_end);
  }

  // The same for a job that only reads: a caller cancelled while it runs resumes at once (a search cut short does
  // not wait on the server), and the job runs on alone to its end, owning its connection.
  template <class F>
  auto reading(F job) const -> boost::asio::awaitable<std::invoke_result_t<F&, pg::Client&>> {
    co_return co_await on_connection(std::move(job), Waits::abandonable);
  }

  // Statements sent together in one round trip and run as one transaction, as Client::in_one_trip runs them,
  // without a job on the blocking pool: the statements go out and the answer is awaited on the caller's loop. Only
  // when no idle connection passes the recycle check does the trip go to the blocking pool, where one is opened.
  // For writes: a caller cancelled meanwhile resumes (with the cancellation) once the answer is in. The rows each
  // statement changed.
  boost::asio::awaitable<Result<std::vector<std::uint64_t>>> trip(std::vector<pg::Client::Statement> statements) const;
  // The same trip for statements that only read, abandoned at once by a caller cancelled meanwhile (the connection
  // is then thrown away): the rows of the last one.
  boost::asio::awaitable<Result<std::vector<pg::Connection::Row>>> trip_rows(
      std::vector<pg::Client::Statement> statements) const;

  pg::Pool& pool() const { return *pool_; }

 private:
  template <class F>
  static auto attempt(pg::Lease& lease, F& job) -> std::invoke_result_t<F&, pg::Client&> {
    auto conn = lease.connection();
    if (!conn) return fail(std::move(conn).error());
    try {
      pg::Client client(**conn);
      return job(client);
    } catch (const std::exception& e) {
      if (!(*conn)->still_open()) (*conn)->mark_broken();
      return fail(pg_store::job_error(e));
    }
  }

  PgStore(std::shared_ptr<pg::Pool> pool, std::function<void()> before_cancel)
      : pool_(std::move(pool)), before_cancel_(std::move(before_cancel)) {}

  struct Leaving;
  // migrate, with the statements it runs cancelled on the server once `leaving` is left.
  static Result<void> migrate(const pg::ConnSettings& settings, const pg_store::StoreHooks& hooks, Leaving& leaving);

  // What a cancellation of the caller does to a job or a trip that already runs.
  enum class Waits {
    to_end,      // the caller resumes once it has ended (writes)
    abandonable  // the caller resumes at once (reads)
  };

  template <class F>
  auto on_connection(F job, Waits waits) const -> boost::asio::awaitable<std::invoke_result_t<F&, pg::Client&>> {
    using R = std::invoke_result_t<F&, pg::Client&>;
    auto lease = co_await pool_->acquire();
    if (!lease) co_return R(fail(std::move(lease).error()));
    // The lease rides with the job, so the connection goes back when the job ends, whatever the caller does;
    // it goes back before the result is handed over, so the caller's next operation finds it idle.
    auto work = [lease = std::make_shared<pg::Lease>(std::move(*lease)), job = std::move(job)]() mutable -> R {
      R result = attempt(*lease, job);
      lease.reset();
      return result;
    };
    if (waits == Waits::to_end) co_return co_await async::on_blocking_pool_to_end(std::move(work));
    co_return co_await async::on_blocking_pool(std::move(work));
  }

  boost::asio::awaitable<Result<pg::Connection::Answer>> exchange(std::vector<pg::Client::Statement> statements,
                                                                  Waits waits) const;

  std::shared_ptr<pg::Pool> pool_;
  std::function<void()> before_cancel_;  // StoreHooks::before_cancel
};

}  // namespace tavrel::adapters
