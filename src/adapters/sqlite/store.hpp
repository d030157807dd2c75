#pragma once
// The SQLite store: one connection to chat.db behind one lock, shared by the five store ports.
// Every operation runs as one job on the blocking pool and holds the lock for all of its
// statements; the lock is never held across a suspension of the calling coroutine.
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/sqlite/db.hpp"
#include "app/ports/stores.hpp"
#include "adapters/sqlite/checkpointer.hpp"
#include "domain/chat/thread.hpp"
#include "support/async/blocking.hpp"
#include "support/core/clock.hpp"
#include "support/core/result.hpp"

namespace tavrel::adapters {

namespace sqlite_store {

// The columns every thread query selects, in the order thread_from_row reads them.
inline constexpr std::string_view THREAD_COLUMNS =
    "id, title, state, preview, updated_at_ms, message_count, archived, pinned, channel, alias, read_at_ms, unread";

std::string_view state_text(domain::ThreadState state);
domain::ThreadState state_from_text(std::string_view text);
// Reads a row of THREAD_COLUMNS; a NULL or mistyped required column is an error.
Result<domain::Thread> thread_from_row(const sqlite::Stmt& row);

// An attachment id list as stored in `messages` and `queued`: a compact JSON array of strings.
std::string id_list_text(const std::vector<std::string>& ids);
// The stored text back as a list; a text that is not a JSON array of strings gives an empty list.
std::vector<std::string> id_list_from_text(std::string_view text);

// The error of a job that runs while the lock is broken.
inline constexpr std::string_view broken_lock_text = "저장소 잠금이 깨졌다";

}  // namespace sqlite_store

class SqliteStore {
 public:
  // Opens (creating when missing) the database file and brings its schema up to date.
  // `clock` stamps the preference history.
  static Result<SqliteStore> open(const std::filesystem::path& path, std::shared_ptr<const Clock> clock);

  // Brings the schema of an open connection up to date; safe to run on every open.
  static Result<void> migrate(sqlite::Db& db);

  // Five port handles on this one connection.
  app::Stores stores() const;

  const Clock& clock() const { return *shared_->clock; }

  // Runs `job(db)` on the blocking pool under the connection lock and returns its Result. A job
  // that throws fails with the exception's text and breaks the lock: its statements may have run
  // only in part, so every later job fails with "저장소 잠금이 깨졌다" until the process restarts.
  template <class F>
  auto blocking(F job) const -> boost::asio::awaitable<std::invoke_result_t<F&, sqlite::Db&>> {
    using R = std::invoke_result_t<F&, sqlite::Db&>;
    // Callers name their job before handing it in; see the note in support/async/blocking.hpp.
    auto locked = [shared = shared_, job = std::move(job)]() mutable -> R { return shared->run<R>(job); };
    co_return co_await async::on_blocking_pool(std::move(locked));
  }

 private:
  struct Shared {
    Shared(sqlite::Db d, std::shared_ptr<const Clock> c) : db(std::move(d)), clock(std::move(c)) {}

    template <class R, class F>
    R run(F& job) {
      std::lock_guard lock(mutex);
      if (broken) return fail(Error::internal(std::string(sqlite_store::broken_lock_text)));
      try {
        return job(db);
      } catch (...) {
        broken = true;
        return fail(job_failure(std::current_exception()));
      }
    }
    static Error job_failure(std::exception_ptr failure);

    std::mutex mutex;
    bool broken = false;  // set when a job threw while holding the lock
    sqlite::Db db;
    std::shared_ptr<const Clock> clock;
    // Declared after the connection it watches, so that it stops first.
    std::unique_ptr<sqlite::Checkpointer> checkpointer;
  };

  explicit SqliteStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
};

}  // namespace tavrel::adapters
