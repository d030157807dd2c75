#pragma once
// The SQLite store: one writing connection to chat.db behind one lock, and a few read connections beside it,
// shared by the five store ports. Every operation runs as one job on the blocking pool. A job that writes holds
// the lock for all of its statements; a job that only reads takes a read connection of its own and sees one
// snapshot, the last commit before its first statement. Neither is held across a suspension of the caller.
#include <atomic>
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

#include "adapters/sqlite/checkpointer.hpp"
#include "adapters/sqlite/db.hpp"
#include "adapters/sqlite/readers.hpp"
#include "app/onboarding/channels.hpp"
#include "app/ports/stores.hpp"
#include "domain/chat/message.hpp"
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
// The stored texts of a message's author and delivery.
std::string_view author_text(domain::Author author);
std::string_view delivery_text(domain::Delivery delivery);
domain::ThreadState state_from_text(std::string_view text);
// Reads a row of THREAD_COLUMNS; a NULL or mistyped required column is an error.
Result<domain::Thread> thread_from_row(const sqlite::Stmt& row);

// Stores a new thread (in the caller's transaction, when there is one); an id that exists already is an error.
Result<void> insert_thread(sqlite::Db& db, const domain::Thread& thread);

// Sets a thread's state, preview and time and recounts its messages (in the caller's transaction, when there is
// one); the thread as that left it, none when it does not exist.
Result<std::optional<domain::Thread>> touch_thread(sqlite::Db& db, const std::string& id, domain::ThreadState state,
                                                   const std::string& preview, std::int64_t at_ms);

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

  // Five port handles on this one store.
  app::Stores stores(std::shared_ptr<const app::onboarding::ChannelList> channels) const;

  // The read connections of a database file in write-ahead mode. A database in memory or in a temporary file
  // cannot be shared between connections: it has none, and its reads take the writing connection.
  static constexpr std::size_t read_connections = 4;
  std::size_t readers() const { return shared_->readers ? shared_->readers->size() : 0; }

  const Clock& clock() const { return *shared_->clock; }

  // Runs `job(db)` on the blocking pool under the connection lock and returns its Result; a caller cancelled while
  // the job runs resumes once it has ended. A job
  // that throws fails with the exception's text and breaks the lock: its statements may have run
  // only in part, so every later job fails with "저장소 잠금이 깨졌다" until the process restarts.
  template <class F>
  auto blocking(F job) const -> boost::asio::awaitable<std::invoke_result_t<F&, sqlite::Db&>> {
    using R = std::invoke_result_t<F&, sqlite::Db&>;
    // Callers name their job before handing it in; see the note in support/async/blocking.hpp.
    auto locked = [shared = shared_, job = std::move(job)]() mutable -> R { return shared->run<R>(job); };
    // To its end: a job on the writing connection writes, and its caller may hold a lock of its own over it (a
    // thread's turn, a list's validators); a cancelled caller lets that go only once the write has ended.
    co_return co_await async::on_blocking_pool_to_end(std::move(locked));
  }

  // Runs `job(db)`, which only reads, on the blocking pool on a read connection, inside one read transaction:
  // every statement of the job sees the same snapshot, and a job that starts after another job's write has
  // completed sees that write. The wait for a free connection holds no thread. A job that throws fails with the
  // exception's text and breaks nothing (a read connection writes nothing); while the lock is broken, reads
  // fail as writes do. Without read connections this is `blocking`.
  template <class F>
  auto reading(F job) const -> boost::asio::awaitable<std::invoke_result_t<F&, sqlite::Db&>> {
    using R = std::invoke_result_t<F&, sqlite::Db&>;
    if (!shared_->readers) co_return co_await blocking(std::move(job));
    auto lease = co_await shared_->readers->acquire();
    auto read = [shared = shared_, lease = std::move(lease), job = std::move(job)]() mutable -> R {
      return shared->read<R>(lease.db(), job);
    };
    co_return co_await async::on_blocking_pool(std::move(read));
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
        return fail(job_failure(std::current_exception(), true));
      }
    }

    template <class R, class F>
    R read(sqlite::Db& reader, F& job) {
      if (broken) return fail(Error::internal(std::string(sqlite_store::broken_lock_text)));
      if (auto begun = reader.exec("BEGIN"); !begun) return fail(std::move(begun).error());
      R out = [&]() -> R {
        try {
          return job(reader);
        } catch (...) {
          return fail(job_failure(std::current_exception(), false));
        }
      }();
      // Ends the snapshot (the job's statements are reset by now); a read has nothing to keep.
      (void)reader.exec("ROLLBACK");
      return out;
    }

    // The failure of a job that threw, logged; `breaks` says whether it leaves the lock broken.
    static Error job_failure(std::exception_ptr failure, bool breaks);

    std::mutex mutex;
    std::atomic<bool> broken = false;  // set when a writing job threw while holding the lock
    sqlite::Db db;
    std::shared_ptr<const Clock> clock;
    // Declared after the connection it watches, so that it stops first.
    std::unique_ptr<sqlite::Checkpointer> checkpointer;
    // Closed before the writing connection, which then, as the last one, folds the log back into the file.
    std::shared_ptr<sqlite::Readers> readers;
  };

  explicit SqliteStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
};

}  // namespace tavrel::adapters
